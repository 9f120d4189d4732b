#include "plugin/send/worker/send_worker.h"

#include <mutex>

#include <obs-module.h>

#include "plugin/hub/refusal_text.h"
#include "plugin/lib/log.h"
#include "plugin/send/filter/send_status.h"

namespace corvantine::send {

void send_status_step(SendState& state, const SendRun* run, WorkerMemory& memory, WorkerTime now) {
    memory.last_status_step = now;
    {
        std::lock_guard<std::mutex> hold(state.status_lock);
        // Written over the stored texts, which keep their buffers from step to step.
        if (run == nullptr) {
            state.error_text.reset();
            state.hub_state.kind = HubState::Kind::NotConnected;
            state.hub_state.name.clear();
            state.cannot_send = memory.last_failure.has_value();
            state.recent_picture = state.active.load(std::memory_order_relaxed) && memory.last_picture &&
                                   now - *memory.last_picture < kPictureRecent;
        } else {
            const protocol::SenderStatus& status = run->status;
            if (status.error_sticky) {
                state.error_text = status.last_error;
            } else if (status.refused_status) {
                // Tessary answered the dial and refused it: it is answering.
                state.error_text = plugin::refusal_text(*status.refused_status);
            } else {
                state.error_text.reset();
            }
            if (status.streaming && status.peer_hub_name) {
                state.hub_state.kind = HubState::Kind::ConnectedTo;
                state.hub_state.name = *status.peer_hub_name;
            } else {
                state.hub_state.kind = status.streaming ? HubState::Kind::Connected : HubState::Kind::NotConnected;
                state.hub_state.name.clear();
            }
            state.cannot_send = false;
            state.recent_picture = true;
        }
    }
    // An unchanged record gives the same line: it is not built again.
    read_send_status(state, memory.status_record);
    if (memory.last_status_record == memory.status_record) return;
    memory.last_status_record = memory.status_record;
    std::string text = send_status_text(memory.status_record);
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
