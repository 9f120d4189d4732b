#include "plugin/lib/settings.h"

#include <obs-module.h>

#include "protocol/wire/utf8.h"

namespace corvantine::plugin {

std::string get_setting_string(obs_data_t* settings, const char* key) {
    const char* value = obs_data_get_string(settings, key);
    if (value == nullptr) return {};
    return protocol::utf8_lossy(value);
}

}  // namespace corvantine::plugin
