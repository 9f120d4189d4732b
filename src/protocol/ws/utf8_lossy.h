#pragma once
// Bytes read as UTF-8, each ill-formed part replaced by U+FFFD.

#include <string>
#include <string_view>

namespace corvantine::protocol {

// Each maximal ill-formed subsequence becomes one U+FFFD, as Unicode recommends.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvantine::protocol
