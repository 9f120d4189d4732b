#pragma once
// The entries of the camera source's "pick" list, and reading a picked entry back.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/hub/camera_list.h"
#include "plugin/lib/settings.h"

namespace corvantine::plugin {

// What OBS shows, and what is stored in the "pick" setting.
struct CameraChoice {
    std::string label;
    std::string value;

    bool operator==(const CameraChoice&) const = default;
};

// A phone that Direct to OBS can reach now.
struct DirectPhone {
    std::string camera_id;
    std::string name;
};

// Role entries (when meet, day and platform are set), Tessary's cameras sorted
// by name, the phones only Direct to OBS sees, and the current choice first
// when it is not among them.
std::vector<CameraChoice> build_camera_choices(const SourceSettings& settings, const CameraList* list,
                                               const std::vector<DirectPhone>& phones);

// (role, camera): "role:x" gives the role x, "camera:x" the camera x, anything else neither.
std::pair<std::string, std::string> parse_camera_choice(const std::string& value);

// The label of a role id from the role table; nothing for an unknown role.
std::optional<std::string> role_label(const std::string& role);

}  // namespace corvantine::plugin
