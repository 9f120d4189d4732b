#pragma once
// The settings of one camera source: the shared strings and the two flags.

#include "plugin/lib/settings.h"

struct obs_source;
typedef struct obs_source obs_source_t;

namespace corvantine::plugin {

struct CameraSettings : SourceSettings {
    bool sound = false;       // ask for the camera's sound and play it
    bool timing_log = false;  // write the per-frame timing log

    bool operator==(const CameraSettings&) const = default;
};

// hub, key, meet, day, platform, role, camera, then "sound" and "timing_log".
CameraSettings read_camera_settings(obs_data_t* settings);

// The name that begins a watch's log lines: the role when set, else the camera id.
const std::string& watch_name(const SourceSettings& settings);

// The watch name, or the source's name as OBS shows it when the watch name is
// empty (nothing chosen), so that no line begins with a bare colon.
std::string log_name(const SourceSettings& settings, obs_source_t* source);

}  // namespace corvantine::plugin
