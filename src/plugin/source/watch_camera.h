#pragma once
// One watch of a camera source: connects to Tessary's watch path and reads
// until the connection fails, the source stops or its settings change.

#include <cstdint>
#include <optional>
#include <string>

#include "plugin/source/camera_state.h"
#include "plugin/source/watch_failure.h"

namespace corvantine::plugin {

// Updates `connection` as it goes. Nothing when the source stops or the
// settings changed; the failure that ended the watch otherwise.
std::optional<WatchFailure> watch_camera(CameraState& state, const CameraSettings& settings,
                                         std::uint64_t generation, const std::string& folder,
                                         ConnectionStatus& connection);

}  // namespace corvantine::plugin
