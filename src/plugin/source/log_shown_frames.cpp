#include "plugin/source/log_shown_frames.h"

#include <algorithm>
#include <utility>

namespace corvantine::plugin {

std::optional<std::uint64_t> log_shown_frames(HandedFrames& handed, std::optional<TimingLog>& log,
                                              std::vector<OutputRecord>& records,
                                              std::vector<PictureBuffer>& spares, PayloadPool* pool) {
    std::optional<std::uint64_t> last_shown;
    for (const OutputRecord& record : records) {
        const bool shown = record.kind == OutputKind::shown;
        if (shown) last_shown = record.shown_us;
        const auto match = std::find_if(handed.begin(), handed.end(),
                                        [&](const HandedFrame& frame) { return frame.record_id == record.record_id; });
        if (match == handed.end()) continue;
        const FrameTiming timing = match->timing;
        handed.erase(match);
        write_timing_line(log, timing,
                          shown ? std::optional<ShownTimes>(ShownTimes{record.shown_us, record.tick_us}) : std::nullopt);
    }
    records.clear();
    for (PictureBuffer& spare : spares) {
        if (pool != nullptr) pool->give_back(std::move(spare.bytes));
    }
    spares.clear();
    return last_shown;
}

}  // namespace corvantine::plugin
