#pragma once
// Reads the property lists of the USB multiplexer service. Not an XML parser:
// it knows five element kinds and five entities, and no attributes, comments,
// CDATA or character references.

#include <cstddef>
#include <optional>
#include <string_view>

#include "protocol/usbmux/plist_value.h"

namespace corvantine::protocol {

// Dictionaries and arrays nest at most this deep; a deeper document is refused,
// so that a hostile peer cannot run the reader off the thread's stack.
inline constexpr std::size_t kMaxPlistDepth = 64;

// One document, from its "<plist" on; nothing for any fault (no partial tree).
// Whatever follows the root value is not read.
std::optional<PlistValue> parse_plist(std::string_view text);

}  // namespace corvantine::protocol
