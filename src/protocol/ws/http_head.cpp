#include "protocol/ws/http_head.h"

#include <algorithm>
#include <vector>

#include "protocol/wire/utf8.h"
#include "protocol/ws/read_within.h"

namespace corvantine::protocol {

namespace {

using Clock = std::chrono::steady_clock;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_header_space(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool ends_with_blank_line(const std::vector<std::uint8_t>& bytes) {
    const std::size_t n = bytes.size();
    return n >= 4 && bytes[n - 4] == '\r' && bytes[n - 3] == '\n' && bytes[n - 2] == '\r' && bytes[n - 1] == '\n';
}

}  // namespace

Result<std::string, IoError> read_http_head(const Socket& socket, std::chrono::milliseconds timeout,
                                            const char* too_long_text) {
    const auto deadline = Clock::now() + timeout;
    std::vector<std::uint8_t> head;
    head.reserve(256);
    {
        // Received without blocking, so that a shutdown made through another
        // handle (a source cut while it connects) ends the wait within a slice.
        const NonBlockingReads reads(socket);
        if (!reads.ok()) return fail(IoError(reads.failure()));
        while (!ends_with_blank_line(head)) {
            if (head.size() > kMaxHeadBytes) return fail(IoError{IoErrorKind::InvalidData, too_long_text});
            std::uint8_t byte;
            auto got = read_within(socket, {&byte, 1}, deadline);
            if (!got) {
                if (got.error().kind == IoErrorKind::TimedOut) {
                    return fail(IoError{IoErrorKind::TimedOut, kHandshakeTooSlow});
                }
                return fail(std::move(got).error());
            }
            // A peer that hangs up mid-head will never finish it.
            if (*got == 0) {
                return fail(IoError{IoErrorKind::UnexpectedEnd, "the connection ended during the handshake"});
            }
            head.push_back(byte);
        }
    }
    if (auto clear = socket.set_read_timeout(std::nullopt); !clear) return fail(std::move(clear).error());
    return utf8_lossy({reinterpret_cast<const char*>(head.data()), head.size()});
}

std::optional<std::string_view> find_header(std::string_view head, std::string_view name) {
    std::size_t start = head.find('\n');
    while (start != std::string_view::npos) {
        ++start;
        const std::size_t end = head.find('\n', start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equal_ignoring_case(trim_header_space(line.substr(0, colon)), name)) {
            return trim_header_space(line.substr(colon + 1));
        }
        start = end;
    }
    return std::nullopt;
}

bool upgrade_is_websocket(std::string_view value) { return equal_ignoring_case(value, "websocket"); }

bool connection_has_upgrade(std::string_view value) {
    for (;;) {
        const std::size_t comma = value.find(',');
        if (equal_ignoring_case(trim_header_space(value.substr(0, comma)), "upgrade")) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

Result<void, IoError> check_header_line_breaks(std::span<const HttpHeader> headers) {
    for (const auto& [name, value] : headers) {
        if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            return fail(IoError{IoErrorKind::InvalidInput, "a header holds a line break"});
        }
    }
    return Ok{};
}

}  // namespace corvantine::protocol
