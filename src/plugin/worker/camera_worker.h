#pragma once
// The "corvantine-camera" thread of a camera source: one watch per turn, then a
// wait of at most 1 s that an update or destroy ends early.

#include <memory>
#include <string>

#include "plugin/source/camera_state.h"

namespace corvantine::plugin {

// Runs turns until the stop flag is set.
void run_camera_worker(CameraState& state, const std::string& folder);

// Thread entry: names the thread, runs the worker, then drops its references.
void camera_thread_main(std::shared_ptr<CameraState> state, std::string folder);

}  // namespace corvantine::plugin
