#pragma once
// UTF-8 to code points and back, shared by the conversion and environment calls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvantine_platform {

// Reads one code point at `at`. Returns false for an ill-formed sequence and then
// sets `length` to its maximal subpart (at least 1), the bytes one U+FFFD replaces.
bool decode_utf8(std::string_view text, std::size_t at, char32_t& code_point, std::size_t& length);

bool is_scalar_value(char32_t c);

void append_utf8(std::string& out, char32_t c);

}  // namespace corvantine_platform
