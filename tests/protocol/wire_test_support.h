#pragma once
// Hex helpers for the message tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/wire/byte_cursor.h"

namespace corvantine::protocol::test {

// Hex digits with any spaces between them.
inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline std::string normal_hex(std::string_view hex) { return to_hex(from_hex(hex)); }

template <class Message>
Bytes encoded(const Message& message) {
    Bytes out;
    static_cast<void>(Message::encode(message, out));
    return out;
}

}  // namespace corvantine::protocol::test
