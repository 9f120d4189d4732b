#include "plugin/lib/log.h"

#include <obs-module.h>

#include <cstdio>
#include <string>

namespace corvantine::plugin {

std::string log_line_text(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char escape[8];
        if (c == '\0') {
            line += ' ';
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            line += escape;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, NEL among them.
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
            line += escape;
            ++i;
        } else {
            line += static_cast<char>(c);
        }
    }
    return line;
}

void log_to_obs(int level, std::string_view text) {
    const std::string line = log_line_text(text);
    // The text is an argument, never the format: a '%' in it is printed as it is.
    blog(level, "[corvantine-camera] %s", line.c_str());
}

}  // namespace corvantine::plugin
