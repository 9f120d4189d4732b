#pragma once
// Walking UTF-8 text by code points, for the rules that look at characters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvantine::plugin {

// The code point at `at`, advancing `at` past it; an ill-formed sequence reads
// as U+FFFD and advances past its maximal subpart.
char32_t next_code_point(std::string_view text, std::size_t& at);

void append_code_point(std::string& out, char32_t c);

}  // namespace corvantine::plugin
