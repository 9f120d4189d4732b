#include "plugin/direct/connection_event.h"

namespace corvantine::plugin {

void apply_connection_event(ConnectionStatus& connection, const PhoneLinkState& state) {
    if (const auto* awaiting = state.get_if<PhoneLinkState::AwaitingAllow>()) {
        connection.allow_pending = awaiting->phone_name;
        // The phone answered the new dial: what ended an older link no longer says why nothing shows.
        connection.error.reset();
        return;
    }
    connection.allow_pending.reset();
    if (state.is<PhoneLinkState::Streaming>()) {
        connection.error.reset();
    } else if (const auto* ended = state.get_if<PhoneLinkState::Ended>(); ended != nullptr && ended->reason) {
        connection.error = ended->reason;
    }
}

}  // namespace corvantine::plugin
