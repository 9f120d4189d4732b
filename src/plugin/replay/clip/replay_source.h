#pragma once
// The OBS input source "corvantine_replay": its record and its callbacks.

#include <memory>
#include <optional>
#include <thread>

// Before libobs's headers, as mingw-w64 needs for the Windows headers it brings.
#include "plugin/replay/clip/replay_state.h"

#include <obs-module.h>

#include "common/obs_gaps.h"

namespace corvantine::plugin {

inline constexpr const char* kReplaySourceId = "corvantine_replay";

// The record OBS keeps as a replay source's data pointer.
struct ReplaySourceData {
    std::shared_ptr<ReplayState> state;
    void (*tick)(void*, float) = nullptr;
    // Absent when the system refused the thread.
    std::optional<std::thread> worker;
};

// The source-information record to register.
ObsSourceInfo replay_source_info();

}  // namespace corvantine::plugin
