#include "plugin/source/drop_counts.h"

#include <initializer_list>
#include <utility>

namespace corvantine::plugin {

std::string describe_drop_counts(const DropCounts& c) {
    std::string text;
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, std::uint64_t>>{
             {"handed", c.handed},
             {"shown", c.shown},
             {"late head", c.late_head},
             {"smallest gap", c.smallest_gap},
             {"before the pick", c.before_pick},
             {"hand-off full", c.handoff_full},
             {"read-back failed", c.read_back_failed},
             {"restart queued", c.restart_queued},
             {"restart handed", c.restart_handed},
             {"blanked", c.blanked},
             {"end queued", c.end_queued},
             {"end handed", c.end_handed},
             {"unreported", c.unreported},
             {"gate refused", c.gate_refused},
             {"no decoder", c.no_decoder},
             {"decoder refused", c.decoder_refused},
             {"no picture yet", c.no_picture_yet}}) {
        if (!text.empty()) text += ", ";
        text += name;
        text += ' ';
        text += std::to_string(value);
    }
    return text;
}

}  // namespace corvantine::plugin
