#pragma once
// The HTTP/1.1 head of a WebSocket upgrade: reading it off a socket without
// taking a byte past its blank line, and the header rules both sides share.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "protocol/ws/io_error.h"
#include "protocol/ws/socket.h"

namespace corvantine::protocol {

// An extra header the caller adds (name, value).
using HttpHeader = std::pair<std::string, std::string>;

// The most a head may hold without its blank line.
inline constexpr std::size_t kMaxHeadBytes = 8192;

inline constexpr const char* kHandshakeTooSlow = "the handshake took too long";

// Reads the head one byte at a time until CR LF CR LF, within timeout. More
// than kMaxHeadBytes without the blank line fails with too_long_text. The read
// time-out is cleared afterwards. Bytes that are not UTF-8 are replaced. A
// shutdown made through another handle of the socket ends it within a short slice.
Result<std::string, IoError> read_http_head(const Socket& socket, std::chrono::milliseconds timeout,
                                            const char* too_long_text);

// The value of the first header whose name matches (ASCII case ignored), trimmed.
std::optional<std::string_view> find_header(std::string_view head, std::string_view name);
// "websocket", ASCII case ignored.
bool upgrade_is_websocket(std::string_view value);
// The comma-separated tokens hold "upgrade", ASCII case ignored.
bool connection_has_upgrade(std::string_view value);
// Refuses a name or value with CR or LF ("a header holds a line break").
Result<void, IoError> check_header_line_breaks(std::span<const HttpHeader> headers);

}  // namespace corvantine::protocol
