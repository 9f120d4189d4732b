#include "plugin/send/filter/send_state.h"

#include <util/base.h>

#include "plugin/lib/log.h"

namespace corvantine::send {

SendState::SendState(obs_weak_source_t* weak, std::string hub_text, std::string hub_id_text, std::string name)
    : parent_name(std::move(name)), hub(std::move(hub_text)), hub_id(std::move(hub_id_text)), filter_weak(weak) {}

SendState::~SendState() { obs_weak_source_release(filter_weak); }

// Called on every frame while OBS draws with another renderer: the line is
// made only the first time.
void set_cannot_draw(SendState& state, std::string_view text) {
    if (!state.cannot_draw.exchange(true, std::memory_order_relaxed)) {
        plugin::log_to_obs(LOG_ERROR, "Send to Corvantine: " + std::string(text));
    }
}

}  // namespace corvantine::send
