#pragma once
// Registering a source type with OBS.

#include <obs-module.h>

#include "common/obs_gaps.h"

namespace corvantine::plugin {

// With OBS 32.0's record and its size (pinned in common/obs_layouts.h): OBS copies
// that many bytes of it, so every member the module set reaches OBS.
inline void register_source(const ObsSourceInfo& info) { obs_register_source_s(&info, sizeof info); }

}  // namespace corvantine::plugin
