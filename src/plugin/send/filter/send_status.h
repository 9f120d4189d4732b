#pragma once
// The send filter's status line.

#include <optional>
#include <string>

#include "plugin/send/filter/send_state.h"

namespace corvantine::send {

struct SendStatusRecord {
    bool disabled = true;
    bool active = false;
    bool cannot_send = false;
    bool cannot_draw = false;
    bool recent_picture = false;
    std::optional<std::string> error_text;
    HubState hub_state;
    bool hub_empty = true;
    friend bool operator==(const SendStatusRecord&, const SendStatusRecord&) = default;
};

std::string send_status_text(const SendStatusRecord& record);
// The same line written over `out`, which keeps its buffer.
void send_status_text(const SendStatusRecord& record, std::string& out);

// The state's record, copied over `out` (its texts keep their buffers).
void read_send_status(SendState& state, SendStatusRecord& out);
std::string send_status_snapshot(SendState& state);

}  // namespace corvantine::send
