#pragma once
// Makes a camera name fit for display and for the wire.

#include <optional>
#include <string>
#include <string_view>

namespace corvantine::protocol {

inline constexpr std::size_t kMaxDisplayNameBytes = 63;

// Trims Unicode white space at both ends and cuts the name to at most 63 bytes
// at a character boundary; nothing when no name is left. Bytes that are not
// UTF-8 become U+FFFD, so the result is always valid UTF-8.
std::optional<std::string> clean_display_name(std::string_view text);

}  // namespace corvantine::protocol
