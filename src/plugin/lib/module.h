#pragma once
// The module's side of the OBS module interface: its pointer, the cable flag,
// load and unload. The exports themselves only forward here.

#include <cstdint>
#include <optional>
#include <string>

struct obs_module;
typedef struct obs_module obs_module_t;

namespace corvantine::plugin {

// The libobs API version 32.0.0, major << 24 | minor << 16 | patch.
inline constexpr std::uint32_t kModuleVersion = 0x20000000;
inline constexpr const char* kModuleName = "Corvantine OBS plugin";
inline constexpr const char* kCableVariable = "CORVANTINE_CAMERA_CABLE";

void set_module_pointer(obs_module_t* module);
obs_module_t* module_pointer();

// Whether Direct to OBS may follow phones on a USB cable; fixed at load.
bool cable_follow_enabled();

// Only exactly "1" turns following on.
bool cable_flag_from(const std::optional<std::string>& value);

// The line logged for the variable's value; nothing for values other than "0" and "1".
std::optional<std::string> cable_log_line(const std::optional<std::string>& value);

// obs_module_load's first step: reads the cable variable. Never fails.
bool load_module();

// obs_module_unload.
void unload_module();

}  // namespace corvantine::plugin
