#pragma once
// The messages of Apple's USB multiplexer service: a 16-byte header, then an
// XML property list. Reads wait in steps of at most 100 ms and ask the
// caller whether to give up, since on Windows a shutdown from another thread
// does not wake a blocked read.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "protocol/usbmux/plist_value.h"
#include "protocol/ws/io_error.h"
#include "protocol/ws/socket.h"

namespace corvantine::protocol {

// True when a wait should give up.
using StopCheck = std::function<bool()>;

inline constexpr std::size_t kUsbmuxHeaderBytes = 16;
// The largest body read; a longer one is refused before anything is allocated.
inline constexpr std::size_t kMaxUsbmuxBody = 0xFFFF0;
// The camera app's port on the phone.
inline constexpr std::uint16_t kPhoneCameraPort = 14320;

// Total length, version 1, type 8 (XML property list), tag 1, little-endian.
std::array<std::uint8_t, kUsbmuxHeaderBytes> usbmux_header(std::size_t body_length);
// The body length a header announces; a total length below 16 counts as too large.
Result<std::size_t, IoError> usbmux_body_length(std::span<const std::uint8_t, kUsbmuxHeaderBytes> header);
// A body as UTF-8 text and its property list.
Result<PlistValue, IoError> read_usbmux_body(std::span<const std::uint8_t> body);
// What a reply's Number says.
Result<void, IoError> usbmux_reply_result(const PlistValue& reply);

// Header and body in one write.
Result<void, IoError> usbmux_send_plist(const Socket& socket, std::string_view message_type,
                                        std::string_view extra_elements);

// Receives exactly into.size() bytes from a non-blocking socket, waiting in
// steps of at most 100 ms. A wait with stopped() true fails with the
// would-block error, one past the deadline with the time-out's; the end of the
// stream is "failed to fill whole buffer".
Result<void, IoError> read_exact_until_stopped(const Socket& socket, std::span<std::uint8_t> into,
                                               const StopCheck& stopped,
                                               std::optional<std::chrono::steady_clock::time_point> deadline = {});

// One message off a non-blocking socket: exactly its 16 + L bytes.
Result<PlistValue, IoError> read_usbmux_message(const Socket& socket, const StopCheck& stopped,
                                                std::optional<std::chrono::steady_clock::time_point> deadline = {});

// One reply, read in non-blocking mode; the socket is left blocking.
Result<void, IoError> usbmux_read_result(const Socket& socket, const StopCheck& stopped,
                                         std::optional<std::chrono::milliseconds> timeout = {});

// Asks the service to connect this socket to a port of the phone; on success
// the socket carries the phone's stream, blocking, nothing of it read.
Result<void, IoError> usbmux_connect(const Socket& socket, std::uint64_t device_id, std::uint16_t port,
                                     const StopCheck& stopped, std::optional<std::chrono::milliseconds> timeout = {});

}  // namespace corvantine::protocol
