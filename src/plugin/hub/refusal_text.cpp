#include "plugin/hub/refusal_text.h"

namespace corvantine::plugin {

std::string refusal_text(std::string_view status_line) {
    // "HTTP/1.1 401 ..." and the like: the code follows the first blank.
    const std::size_t blank = status_line.find(' ');
    const std::string_view code =
        blank == std::string_view::npos ? std::string_view() : status_line.substr(blank + 1, 3);
    const bool whole_code = blank != std::string_view::npos &&
                            (status_line.size() == blank + 4 || status_line[blank + 4] == ' ');
    if (whole_code && code == "401") return "Tessary refused the camera key";
    if (whole_code && code == "404") return "Tessary doesn't know this meet";
    return "Tessary refused: " + std::string(status_line);
}

}  // namespace corvantine::plugin
