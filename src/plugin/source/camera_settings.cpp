#include "plugin/source/camera_settings.h"

#include <obs-module.h>

namespace corvantine::plugin {

CameraSettings read_camera_settings(obs_data_t* settings) {
    CameraSettings s;
    s.hub = get_setting_string(settings, "hub");
    s.key = get_setting_string(settings, "key");
    s.meet = get_setting_string(settings, "meet");
    s.day = get_setting_string(settings, "day");
    s.platform = get_setting_string(settings, "platform");
    s.role = get_setting_string(settings, "role");
    s.camera = get_setting_string(settings, "camera");
    s.sound = obs_data_get_bool(settings, "sound");
    s.timing_log = obs_data_get_bool(settings, "timing_log");
    return s;
}

const std::string& watch_name(const SourceSettings& settings) {
    return settings.role.empty() ? settings.camera : settings.role;
}

std::string log_name(const SourceSettings& settings, obs_source_t* source) {
    const std::string& name = watch_name(settings);
    if (!name.empty() || source == nullptr) return name;
    const char* shown = obs_source_get_name(source);
    return shown != nullptr ? std::string(shown) : std::string();
}

}  // namespace corvantine::plugin
