#pragma once
// The body of a request to the USB multiplexer service: one dict of
// MessageType, the extra pairs, ClientVersionString and ProgName.

#include <string>
#include <string_view>

namespace corvantine::protocol {

// Both texts go in unchanged: callers pass only fixed message types and
// elements holding decimal integers, so nothing needs escaping.
std::string plist_request_body(std::string_view message_type, std::string_view extra_elements);

}  // namespace corvantine::protocol
