#pragma once
// Settings of the camera and replay sources, as read from OBS.

#include <string>

struct obs_data;
typedef struct obs_data obs_data_t;

namespace corvantine::plugin {

// An absent setting reads as the empty string; invalid UTF-8 is replaced.
std::string get_setting_string(obs_data_t* settings, const char* key);

// An empty string means "not set" everywhere.
struct SourceSettings {
    std::string hub;
    std::string key;
    std::string meet;
    std::string day;
    std::string platform;
    std::string role;
    std::string camera;

    bool operator==(const SourceSettings&) const = default;
};

}  // namespace corvantine::plugin
