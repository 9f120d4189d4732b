#pragma once
// A source's status text, which its properties set as their "status" default.

#include <obs.h>

#include <string>

namespace corvantine::test {

// The properties as OBS builds them, and the status text they leave.
std::string status_of(obs_source_t* source);
// Waits up to 10 s for the status text to become `text`.
bool status_becomes(obs_source_t* source, const std::string& text);

}  // namespace corvantine::test
