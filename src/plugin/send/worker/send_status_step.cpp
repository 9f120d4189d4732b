#include "plugin/send/worker/send_worker.h"

#include <mutex>

#include <obs-module.h>

#include "plugin/lib/log.h"
#include "plugin/send/filter/send_status.h"

namespace corvantine::send {

void send_status_step(SendState& state, const SendRun* run, WorkerMemory& memory, WorkerTime now) {
    memory.last_status_step = now;
    {
        std::lock_guard<std::mutex> hold(state.status_lock);
        if (run == nullptr) {
            state.error_text.reset();
            state.hub_state = HubState{};
            state.cannot_send = memory.last_failure.has_value();
            state.recent_picture = state.active.load(std::memory_order_relaxed) && memory.last_picture &&
                                   now - *memory.last_picture < kPictureRecent;
        } else {
            const protocol::SenderStatus& status = run->status;
            state.error_text = status.error_sticky ? std::optional<std::string>(status.last_error) : std::nullopt;
            state.hub_state = HubState{};
            if (status.streaming) {
                state.hub_state = status.peer_hub_name
                                      ? HubState{HubState::Kind::ConnectedTo, *status.peer_hub_name}
                                      : HubState{HubState::Kind::Connected, {}};
            }
            state.cannot_send = false;
            state.recent_picture = true;
        }
    }
    std::string text = send_status_snapshot(state);
    if (text == memory.last_status_text) return;
    std::string parent_name;
    {
        std::lock_guard<std::mutex> hold(state.name_lock);
        parent_name = state.parent_name;
    }
    plugin::log_to_obs(LOG_INFO, "Send to Corvantine (" + parent_name + "): " + text);
    memory.last_status_text = std::move(text);
    if (obs_source_t* filter = obs_weak_source_get_source(state.filter_weak)) {
        obs_source_update_properties(filter);
        obs_source_release(filter);
    }
}

}  // namespace corvantine::send
