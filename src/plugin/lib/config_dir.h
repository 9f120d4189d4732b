#pragma once
// The folder for the module's own files (timing logs, the plug-in ID).

#include <filesystem>
#include <string>

namespace corvantine::plugin {

// OBS's configuration folder for this module, or the system temporary folder's
// "corvantine-camera" when OBS gives none. Creates nothing.
std::string module_config_dir();

// The same rule for an answer of obs_module_get_config_path, which it frees.
std::string config_dir_from(char* obs_path);

// A path from UTF-8 text (std::filesystem reads a plain string in the ANSI code page on Windows).
std::filesystem::path path_from_utf8(const std::string& text);

}  // namespace corvantine::plugin
