#pragma once
// Follows the phones on a USB cable: one connection to Apple's USB
// multiplexer service, its attach and detach events, and a dialer thread per
// phone attached by USB.

#include <cstddef>

#include "protocol/usbmux/usbmux_events.h"

namespace corvantine::protocol {

inline constexpr const char* kUsbmuxNotRunning =
    "not running. Install Apple Devices from the Microsoft Store, or start its Apple Mobile Device Service, to use "
    "iPhones over USB";

// More phones on one computer's cables than any venue uses: a service that
// reports more is not believed, and the phones past this are not followed.
inline constexpr std::size_t kMostUsbPhones = 32;

// Dialers told to stop end within one poll of their socket; when this many
// are still ending (phones come and go faster than their dialers end), the
// follower waits for the oldest before it starts another.
inline constexpr std::size_t kMostEndingDialers = 4;

// Runs on the caller's thread until events.stopping(); every failure ends only
// the current service connection, and the next comes 2 s later. Returns after
// every dialer it started has ended.
void usbmux_follow(UsbmuxEvents& events, const UsbmuxConnector& connector);

}  // namespace corvantine::protocol
