#pragma once
// A source's status text, which its properties set as their "status" default.

#include <obs.h>

#include <chrono>
#include <string>

namespace corvantine::test {

// The properties as OBS builds them, and the status text they leave.
std::string status_of(obs_source_t* source);
// Waits up to the time-out for the status text to become `text`.
bool status_becomes(obs_source_t* source, const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace corvantine::test
