#pragma once
// The plug-in ID: 32 lower-case hexadecimal digits kept in the file "obs-id" of
// the module's folder, which phones are shown as who dialed them.

#include <string>

#include "common/result.h"
#include "protocol/ws/io_error.h"

namespace corvantine::plugin {

inline constexpr const char* kPluginIdFile = "obs-id";

// The file's ID when it holds a valid one (white space around it allowed, and
// left in the file); otherwise a new random ID, written as exactly 32 bytes
// into the file, with the folder made first.
Result<std::string, protocol::IoError> load_or_create_plugin_id(const std::string& folder);

// 16 bytes from the system's random generator as 32 lower-case hexadecimal digits.
Result<std::string, protocol::IoError> new_plugin_id();

}  // namespace corvantine::plugin
