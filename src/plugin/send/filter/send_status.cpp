#include "plugin/send/filter/send_status.h"

namespace corvantine::send {

void send_status_text(const SendStatusRecord& r, std::string& out) {
    if (r.disabled) {
        out = "Off";
    } else if (!r.active) {
        out = "Already sending from this source";
    } else if (r.cannot_send || r.cannot_draw) {
        out = "This computer can't send video to Corvantine";
    } else if (r.recent_picture && r.error_text) {
        out = *r.error_text;
    } else if (r.recent_picture && r.hub_state.kind != HubState::Kind::NotConnected) {
        out = "Sending to ";
        if (r.hub_state.kind == HubState::Kind::ConnectedTo) {
            out += r.hub_state.name;
        } else {
            out += "Corvantine";
        }
    } else if (r.recent_picture && r.hub_empty) {
        out = "Corvantine isn't open on this computer";
    } else if (r.recent_picture) {
        out = "Tessary isn't answering";
    } else {
        out = "No picture from this source";
    }
}

std::string send_status_text(const SendStatusRecord& record) {
    std::string text;
    send_status_text(record, text);
    return text;
}

void read_send_status(SendState& state, SendStatusRecord& out) {
    {
        std::lock_guard<std::mutex> hold(state.status_lock);
        out.error_text = state.error_text;
        out.hub_state = state.hub_state;
        out.cannot_send = state.cannot_send;
        out.recent_picture = state.recent_picture;
    }
    out.disabled = state.disabled.load(std::memory_order_relaxed);
    out.active = state.active.load(std::memory_order_relaxed);
    out.cannot_draw = state.cannot_draw.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(state.settings_lock);
        out.hub_empty = state.hub.empty();
    }
}

std::string send_status_snapshot(SendState& state) {
    SendStatusRecord record;
    read_send_status(state, record);
    return send_status_text(record);
}

}  // namespace corvantine::send
