#include "plugin/send/filter/send_status.h"

namespace corvantine::send {

std::string send_status_text(const SendStatusRecord& r) {
    if (r.disabled) return "Off";
    if (!r.active) return "Already sending from this source";
    if (r.cannot_send || r.cannot_draw) return "This computer can't send video to Corvantine";
    if (r.recent_picture && r.error_text) return *r.error_text;
    if (r.recent_picture && r.hub_state.kind != HubState::Kind::NotConnected) {
        return "Sending to " + (r.hub_state.kind == HubState::Kind::ConnectedTo ? r.hub_state.name : "Corvantine");
    }
    if (r.recent_picture && r.hub_empty) return "Corvantine isn't open on this computer";
    if (r.recent_picture) return "Tessary isn't answering";
    return "No picture from this source";
}

std::string send_status_snapshot(SendState& state) {
    SendStatusRecord record;
    {
        std::lock_guard<std::mutex> hold(state.status_lock);
        record.error_text = state.error_text;
        record.hub_state = state.hub_state;
        record.cannot_send = state.cannot_send;
        record.recent_picture = state.recent_picture;
    }
    record.disabled = state.disabled.load(std::memory_order_relaxed);
    record.active = state.active.load(std::memory_order_relaxed);
    record.cannot_draw = state.cannot_draw.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(state.settings_lock);
        record.hub_empty = state.hub.empty();
    }
    return send_status_text(record);
}

}  // namespace corvantine::send
