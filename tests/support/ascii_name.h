// Table cases name their ctest entries after a text; the name must stay plain ASCII,
// because ctest reads the list through each platform's console code page (wine's may
// turn a UTF-8 byte into a line break) and a raw NUL or control ends the name early.
#pragma once

#include <ostream>
#include <string_view>

namespace corvantine::test {

inline void print_quoted_ascii(std::string_view text, std::ostream* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    *out << '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            *out << c;
        } else {
            *out << "\\x" << kHex[byte >> 4] << kHex[byte & 0xf];
        }
    }
    *out << '"';
}

}  // namespace corvantine::test
