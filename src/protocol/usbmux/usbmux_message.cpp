#include "protocol/usbmux/usbmux_message.h"

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/usbmux/plist_reader.h"
#include "protocol/usbmux/plist_request.h"
#include "protocol/wire/text.h"

namespace corvantine::protocol {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadPollStepMs = 100;

IoError invalid_usbmux_message(const char* text) { return IoError{IoErrorKind::InvalidData, text}; }

void put_header_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, kUsbmuxHeaderBytes> usbmux_header(std::size_t body_length) {
    std::array<std::uint8_t, kUsbmuxHeaderBytes> header{};
    put_header_u32(header.data(), static_cast<std::uint32_t>(kUsbmuxHeaderBytes + body_length));
    put_header_u32(header.data() + 4, 1);
    put_header_u32(header.data() + 8, 8);
    put_header_u32(header.data() + 12, 1);
    return header;
}

Result<std::size_t, IoError> usbmux_body_length(std::span<const std::uint8_t, kUsbmuxHeaderBytes> header) {
    std::uint32_t total = 0;
    for (int i = 3; i >= 0; --i) total = total << 8 | header[static_cast<std::size_t>(i)];
    if (total < kUsbmuxHeaderBytes || total - kUsbmuxHeaderBytes > kMaxUsbmuxBody) {
        return fail(invalid_usbmux_message("Apple's USB service sent a bad message length"));
    }
    return static_cast<std::size_t>(total - kUsbmuxHeaderBytes);
}

Result<PlistValue, IoError> read_usbmux_body(std::span<const std::uint8_t> body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (!is_valid_utf8(text)) return fail(invalid_usbmux_message("the plist is not UTF-8"));
    auto plist = parse_plist(text);
    if (!plist) return fail(invalid_usbmux_message("Apple's USB service sent a plist this hub cannot read"));
    return std::move(*plist);
}

Result<void, IoError> usbmux_reply_result(const PlistValue& reply) {
    const PlistValue* number = reply.get("Number");
    const std::uint64_t* value = number != nullptr ? number->as_integer() : nullptr;
    if (value == nullptr) return fail(invalid_usbmux_message("Apple's USB service sent no result"));
    switch (*value) {
        case 0: return Ok{};
        case 2: return fail(IoError{IoErrorKind::NotFound, "the phone is no longer attached"});
        case 3: return fail(IoError{IoErrorKind::ConnectionRefused, "nothing listens on that port on the phone"});
        default:
            return fail(IoError{IoErrorKind::Other,
                                "Apple's USB service refused the request (" + std::to_string(*value) + ")"});
    }
}

Result<void, IoError> usbmux_send_plist(const Socket& socket, std::string_view message_type,
                                        std::string_view extra_elements) {
    const std::string body = plist_request_body(message_type, extra_elements);
    const auto header = usbmux_header(body.size());
    std::vector<std::uint8_t> message(header.begin(), header.end());
    message.insert(message.end(), body.begin(), body.end());
    return socket.write_all(message);
}

Result<void, IoError> read_exact_until_stopped(const Socket& socket, std::span<std::uint8_t> into,
                                               const StopCheck& stopped,
                                               std::optional<Clock::time_point> deadline) {
    while (!into.empty()) {
        auto got = socket.read(into);
        if (got) {
            if (*got == 0) return fail(IoError{IoErrorKind::UnexpectedEnd, "failed to fill whole buffer"});
            into = into.subspan(*got);
            continue;
        }
        const IoErrorKind kind = got.error().kind;
        if (kind == IoErrorKind::Interrupted) continue;
        if (kind != IoErrorKind::WouldBlock) return fail(std::move(got).error());
        // A stop ends with the whole error, text and all: the cable road logs it.
        if (stopped && stopped()) return fail(IoError::os(WSAEWOULDBLOCK));
        int step = kReadPollStepMs;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return fail(IoError::os(WSAETIMEDOUT));
            step = static_cast<int>(std::min<long long>(left, step));
        }
        // Bytes cut the step short; a shutdown made elsewhere may not, so the
        // next receive and the stop check come at least every step.
        if (auto waited = socket.wait_readable(step); !waited) return fail(std::move(waited).error());
    }
    return Ok{};
}

Result<PlistValue, IoError> read_usbmux_message(const Socket& socket, const StopCheck& stopped,
                                                std::optional<Clock::time_point> deadline) {
    std::array<std::uint8_t, kUsbmuxHeaderBytes> header{};
    if (auto read = read_exact_until_stopped(socket, header, stopped, deadline); !read) {
        return fail(std::move(read).error());
    }
    auto length = usbmux_body_length(header);
    if (!length) return fail(std::move(length).error());
    std::vector<std::uint8_t> body(*length);
    if (auto read = read_exact_until_stopped(socket, body, stopped, deadline); !read) {
        return fail(std::move(read).error());
    }
    return read_usbmux_body(body);
}

Result<void, IoError> usbmux_read_result(const Socket& socket, const StopCheck& stopped,
                                         std::optional<std::chrono::milliseconds> timeout) {
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    if (auto set = socket.set_nonblocking(true); !set) return fail(std::move(set).error());
    auto reply = read_usbmux_message(socket, stopped, deadline);
    if (auto set = socket.set_nonblocking(false); !set) return fail(std::move(set).error());
    if (!reply) return fail(std::move(reply).error());
    return usbmux_reply_result(*reply);
}

Result<void, IoError> usbmux_connect(const Socket& socket, std::uint64_t device_id, std::uint16_t port,
                                     const StopCheck& stopped, std::optional<std::chrono::milliseconds> timeout) {
    // The port in network byte order, read as a little-endian number.
    const auto swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
    const std::string extra = "<key>DeviceID</key><integer>" + std::to_string(device_id) +
                              "</integer><key>PortNumber</key><integer>" + std::to_string(swapped) + "</integer>";
    if (auto sent = usbmux_send_plist(socket, "Connect", extra); !sent) return fail(std::move(sent).error());
    return usbmux_read_result(socket, stopped, timeout);
}

}  // namespace corvantine::protocol
