#pragma once
// The plug-in's logger: every log line of the module goes through here.

#include <string_view>

namespace corvantine::plugin {

// level is an OBS log level; the module uses LOG_ERROR and LOG_INFO.
void log_to_obs(int level, std::string_view text);

}  // namespace corvantine::plugin
