#include "plugin/lib/module.h"

// Before libobs's headers, as mingw-w64 needs for the Windows headers it brings.
#include "plugin/direct/direct_state.h"

#include <obs-module.h>

#include "plugin/lib/environment.h"
#include "plugin/lib/log.h"

namespace corvantine::plugin {

namespace {
// Both are written before any thread of the module exists and only read afterwards.
obs_module_t* module = nullptr;
bool cable_flag = false;
}  // namespace

void set_module_pointer(obs_module_t* pointer) { module = pointer; }

obs_module_t* module_pointer() { return module; }

bool cable_follow_enabled() { return cable_flag; }

bool cable_flag_from(const std::optional<std::string>& value) { return value && *value == "1"; }

std::optional<std::string> cable_log_line(const std::optional<std::string>& value) {
    if (!value || (*value != "0" && *value != "1")) return std::nullopt;
    return std::string(kCableVariable) + "=" + *value + ": Direct to OBS " +
           (*value == "1" ? "follows" : "does not follow") + " phones on a cable";
}

bool load_module() {
    const std::optional<std::string> value = environment_text(L"CORVANTINE_CAMERA_CABLE");
    cable_flag = cable_flag_from(value);
    if (const auto line = cable_log_line(value)) log_to_obs(LOG_INFO, *line);
    return true;
}

void unload_module() { stop_direct_at_unload(); }

}  // namespace corvantine::plugin
