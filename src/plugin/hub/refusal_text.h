#pragma once
// What the user is told when Tessary answered and refused: its status line in words.

#include <string>
#include <string_view>

namespace corvantine::plugin {

// "Tessary refused the camera key" for 401, "Tessary doesn't know this meet"
// for 404, else "Tessary refused: " and the status line as it came.
std::string refusal_text(std::string_view status_line);

}  // namespace corvantine::plugin
