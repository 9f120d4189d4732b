#pragma once
// Tessary's list of cameras and of the roles they hold, as its JSON answer gives them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvantine::plugin {

struct HubCamera {
    std::string id;
    std::string name;
    bool live = false;

    bool operator==(const HubCamera&) const = default;
};

struct HubRole {
    std::string role;
    std::optional<std::string> cameraId;
    std::optional<std::string> name;
    bool live = false;

    bool operator==(const HubRole&) const = default;
};

// Both lists in the order of the answer, each cut at kCameraListEntryLimit.
struct CameraList {
    std::vector<HubCamera> cameras;
    std::vector<HubRole> roles;
    // Elements past the limit, read and not kept.
    std::size_t cameras_left_out = 0;
    std::size_t roles_left_out = 0;

    bool operator==(const CameraList&) const = default;
};

// Arrays and objects nested deeper than this are refused before the JSON is
// read: the reader's time and memory grow with the depth, on OBS's thread.
inline constexpr std::size_t kCameraListNestingLimit = 64;
inline constexpr const char* kCameraListTooDeep = "the camera list is not readable: it nests deeper than 64 levels";

// A venue has at most hundreds of cameras; a list beyond this many entries
// would only make OBS's interface thread build a choice list nobody can use.
inline constexpr std::size_t kCameraListEntryLimit = 1000;

// Reads the body leniently: members of the wrong type read as missing. Only a
// body that is not JSON fails, with the JSON reader's description of the fault,
// and one nested too deep. Only the first kCameraListEntryLimit elements of
// each list are kept; the others are counted.
Result<CameraList, std::string> parse_camera_list(std::string_view body);

}  // namespace corvantine::plugin
