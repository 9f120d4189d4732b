#pragma once
// What a phone link's state means for its camera source's status.

#include "plugin/direct/phone_link.h"
#include "plugin/source/camera_status.h"

namespace corvantine::plugin {

// Dialing clears the Allow wait; awaiting Allow names the phone and clears an
// older error; streaming
// clears the error and the wait; an end with a reason makes it the error.
void apply_connection_event(ConnectionStatus& connection, const PhoneLinkState& state);

}  // namespace corvantine::plugin
