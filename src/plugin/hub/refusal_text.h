#pragma once
// What the user is told when Tessary answered a request and refused it.

#include <string>
#include <string_view>

namespace corvantine::plugin {

// "Tessary refused: " and the answer's status line as it came: what Tessary
// said, for the camera list, a watch, a replay watch and the ingest alike.
std::string refusal_text(std::string_view status_line);

}  // namespace corvantine::plugin
