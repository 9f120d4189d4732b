#pragma once
// The plug-in's logger: every log line of the module goes through here.

#include <string>
#include <string_view>

namespace corvantine::plugin {

// level is an OBS log level; the module uses LOG_ERROR and LOG_INFO.
void log_to_obs(int level, std::string_view text);

// The text as one log line shows it: a NUL becomes a space, and every other
// control character (C0, DEL and C1) is written as an escape, so that a text
// from a peer cannot break the line or forge another.
std::string log_line_text(std::string_view text);

}  // namespace corvantine::plugin
