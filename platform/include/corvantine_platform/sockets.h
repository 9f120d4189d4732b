#pragma once
// Test control of the Windows Sockets stand-in: a refused connect can be made
// to take as long as Windows takes over one (it retries the dial for about
// 2 s), so that a test shows the system does not wait on it.

#include <chrono>

namespace corvantine_platform {

// While above zero, a connect that the peer refuses fails only this long after
// connect() was called. Until then a non-blocking one is still under way
// (polls report nothing for it, SO_ERROR is 0) and a blocking one waits; then
// the failure is reported as usual, WSAECONNREFUSED in SO_ERROR. Connects that
// succeed or fail otherwise are not touched. Zero, the default, reports a
// refusal as soon as it comes. Applies to connects made after the call.
void set_refused_connect_delay(std::chrono::milliseconds delay);

std::chrono::milliseconds refused_connect_delay();

}  // namespace corvantine_platform
