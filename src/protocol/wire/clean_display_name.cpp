#include "protocol/wire/clean_display_name.h"

#include <vector>

#include "protocol/wire/text.h"
#include "protocol/wire/utf8.h"

namespace corvantine::protocol {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trims white space from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Step step = utf8_step(text, begin);
        if (!is_white_space(step.code_point)) break;
        begin += step.length;
    }
    std::size_t end = begin;
    std::size_t kept_end = begin;
    while (end < text.size()) {
        const Utf8Step step = utf8_step(text, end);
        end += step.length;
        if (!is_white_space(step.code_point)) kept_end = end;
    }
    return text.substr(begin, kept_end - begin);
}

}  // namespace

std::optional<std::string> clean_display_name(std::string_view text) {
    std::string repaired;
    if (!is_valid_utf8(text)) {
        Bytes bytes;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const Utf8Step step = utf8_step(text, pos);
            if (step.valid) {
                bytes.insert(bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(pos),
                             text.begin() + static_cast<std::ptrdiff_t>(pos + step.length));
            } else {
                bytes.insert(bytes.end(), {0xEF, 0xBF, 0xBD});
            }
            pos += step.length;
        }
        repaired.assign(bytes.begin(), bytes.end());
        text = repaired;
    }
    std::string_view name = trim_white_space(text);
    name = trim_white_space(name.substr(0, utf8_cut(name, kMaxDisplayNameBytes)));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace corvantine::protocol
