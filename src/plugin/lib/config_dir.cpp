#include "plugin/lib/config_dir.h"

#include <obs-module.h>

#include "plugin/lib/module.h"
#include "protocol/wire/utf8.h"

namespace corvantine::plugin {

std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string config_dir_from(char* obs_path) {
    if (obs_path != nullptr) {
        std::string dir = protocol::utf8_lossy(obs_path);
        bfree(obs_path);
        return dir;
    }
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    const std::u8string dir = (temp / "corvantine-camera").u8string();
    return protocol::utf8_lossy(std::string_view(reinterpret_cast<const char*>(dir.data()), dir.size()));
}

std::string module_config_dir() { return config_dir_from(obs_module_get_config_path(module_pointer(), "")); }

}  // namespace corvantine::plugin
