#pragma once
// The OBS input source "corvantine_camera": its record and its callbacks.

#include <memory>
#include <optional>
#include <thread>

// Before libobs's headers, as mingw-w64 needs for the Windows headers it brings.
#include "plugin/source/camera_state.h"

#include <obs-module.h>

#include "common/obs_gaps.h"

namespace corvantine::plugin {

inline constexpr const char* kCameraSourceId = "corvantine_camera";

// The record OBS keeps as the source's data pointer.
struct SourceData {
    std::shared_ptr<CameraState> state;
    void (*tick)(void*, float) = nullptr;
    // Absent when the system refused the thread.
    std::optional<std::thread> worker;
};

// The source-information record to register.
ObsSourceInfo camera_source_info();

bool on_refresh_clicked(obs_properties_t* props, obs_property_t* property, void* data);

}  // namespace corvantine::plugin
