#pragma once
// What Tessary sends on a replay socket: clip orders (type bytes 0xC8 to 0xCA)
// between the camera messages that carry the clip itself.

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.h"
#include "protocol/wire/byte_cursor.h"
#include "protocol/wire/camera_message.h"
#include "protocol/wire/wire_error.h"

namespace corvantine::protocol {

struct ReplayMessage {
    // Any camera message other than `Other`: the clip's configuration and frames.
    struct Camera {
        CameraMessage message;
        friend bool operator==(const Camera&, const Camera&) = default;
    };
    struct ClipStart {
        std::uint32_t task_id = 0;
        std::uint64_t start_us = 0;  // on the capture-time scale of the clip's frames
        std::uint64_t end_us = 0;
        std::uint8_t speed_percent = 100;  // 1 to 100
        friend bool operator==(const ClipStart&, const ClipStart&) = default;
    };
    struct Play {
        std::uint32_t task_id = 0;
        friend bool operator==(const Play&, const Play&) = default;
    };
    struct End {
        std::uint32_t task_id = 0;
        friend bool operator==(const End&, const End&) = default;
    };
    struct Other {
        friend bool operator==(const Other&, const Other&) = default;
    };
    using Value = std::variant<Camera, ClipStart, Play, End, Other>;

    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    ReplayMessage(T&& v) : value(std::forward<T>(v)) {}

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    // A frame's payload is a view of `bytes`, as with CameraMessage::decode.
    static Result<ReplayMessage, WireError> decode(ByteView bytes);

    friend bool operator==(const ReplayMessage&, const ReplayMessage&) = default;
};

}  // namespace corvantine::protocol
