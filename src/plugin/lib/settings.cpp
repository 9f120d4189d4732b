#include "plugin/lib/settings.h"

#include <obs-module.h>

#include "plugin/lib/text.h"

namespace corvantine::plugin {

std::string get_setting_string(obs_data_t* settings, const char* key) {
    const char* value = obs_data_get_string(settings, key);
    if (value == nullptr) return {};
    return utf8_lossy(value);
}

}  // namespace corvantine::plugin
