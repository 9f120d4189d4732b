#pragma once
// Sources made and changed in libobs from settings written as JSON.

#include <obs.h>

#include <nlohmann/json.hpp>

namespace corvantine::test {

// A source of type `id` with these settings; the caller owns the reference.
obs_source_t* create_source(const char* id, const char* name, const nlohmann::json& values);
// Hands the source these settings as OBS does when they are edited.
void update_source(obs_source_t* source, const nlohmann::json& values);

}  // namespace corvantine::test
