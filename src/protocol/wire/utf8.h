#pragma once
// UTF-8 decoding, shared by the text reader and writer, the display-name rule
// and every reader of outside text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvantine::protocol {

struct Utf8Step {
    char32_t code_point;  // U+FFFD for a bad sequence
    std::size_t length;   // bytes taken: the character, or the bad sequence's maximal subpart
    bool valid;
};

// Decodes the character at `pos` (which must be inside `text`). A bad sequence
// takes its maximal subpart, as Unicode recommends for replacement.
Utf8Step utf8_step(std::string_view text, std::size_t pos);

// The bytes as UTF-8 text, each maximal ill-formed subsequence made one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvantine::protocol
