#pragma once
// A source's status text, which its properties set as their "status" default.

#include <obs.h>

#include <chrono>
#include <string>

namespace corvantine::test {

// The properties as OBS builds them, and the status text they leave.
std::string status_of(obs_source_t* source);
// Waits up to the time-out for the status text to become `text`; the default is
// generous, as the wait ends once it has.
bool status_becomes(obs_source_t* source, const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace corvantine::test
