#include "plugin/hub/refusal_text.h"

namespace corvantine::plugin {

std::string refusal_text(std::string_view status_line) { return "Tessary refused: " + std::string(status_line); }

}  // namespace corvantine::plugin
