#pragma once
// What a camera or replay source sends to Tessary on its watch socket (type
// bytes 0xC1 to 0xC3). Only written by this module.

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/wire/byte_cursor.h"

namespace corvantine::protocol {

struct HubRequest {
    struct OnAir {
        bool on_air = false;
        friend bool operator==(const OnAir&, const OnAir&) = default;
    };
    struct ClipReady {
        std::uint32_t task_id = 0;
        friend bool operator==(const ClipReady&, const ClipReady&) = default;
    };
    struct ClipDone {
        std::uint32_t task_id = 0;
        friend bool operator==(const ClipDone&, const ClipDone&) = default;
    };
    using Value = std::variant<OnAir, ClipReady, ClipDone>;

    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    HubRequest(T&& v) : value(std::forward<T>(v)) {}

    static void encode(const HubRequest& request, Bytes& out);
    static Bytes to_bytes(const HubRequest& request);

    friend bool operator==(const HubRequest&, const HubRequest&) = default;
};

}  // namespace corvantine::protocol
