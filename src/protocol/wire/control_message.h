#pragma once
// What the receiver of a camera stream sends back to the camera (type bytes
// 0x81 to 0x87), under the same wire rules as the camera messages.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "common/result.h"
#include "protocol/timing/signal.h"
#include "protocol/timing/timing_stats.h"
#include "protocol/wire/byte_cursor.h"
#include "protocol/wire/camera_message.h"
#include "protocol/wire/wire_error.h"

namespace corvantine::protocol {

inline constexpr std::uint8_t kLastCameraCommand = 17;

// The parameter kinds of the camera commands, by command number.
enum class CommandParameterKind : std::uint8_t { None, Lens, FocusMode, TwoFloats, Float, Flag, U16, FloatAndFlag };
CommandParameterKind command_parameter_kind(std::uint8_t number);  // number at most 17

struct FloatAndFlag {
    float value = 0;
    bool flag = false;
    friend bool operator==(const FloatAndFlag&, const FloatAndFlag&) = default;
};

using CommandParameter =
    std::variant<std::monostate, Lens, FocusMode, std::array<float, 2>, float, bool, std::uint16_t, FloatAndFlag>;

// A command number (0 to 17) and its parameter, of the kind the number takes.
// A writer given a parameter of another kind writes zero bytes in its place, so
// that the message still has the command's length; a number above 17 is written
// as nothing.
struct CameraCommand {
    std::uint8_t number = 0;
    CommandParameter parameter;
    friend bool operator==(const CameraCommand&, const CameraCommand&) = default;
};

struct ControlMessage {
    struct ProbeAnswer {
        std::uint32_t probe_id = 0;
        std::uint64_t probe_sender_us = 0;  // echoed from the probe
        std::uint64_t arrival_us = 0;       // receiver's now_us when the probe arrived
        friend bool operator==(const ProbeAnswer&, const ProbeAnswer&) = default;
    };
    struct KeyFrameRequest {
        friend bool operator==(const KeyFrameRequest&, const KeyFrameRequest&) = default;
    };
    struct Bitrate {
        std::uint32_t bits_per_second = 0;
        friend bool operator==(const Bitrate&, const Bitrate&) = default;
    };
    struct ReceiverReport {
        std::uint32_t frames = 0;      // video frames received in the interval
        std::uint32_t lost_total = 0;  // since the connection began
        std::uint32_t p50_us = 0;      // 0 when no latency is known
        std::uint32_t p95_us = 0;      // 0 when no latency is known
        std::uint32_t largest_gap_us = 0;
        Signal signal = Signal::Good;
        static ReceiverReport from(const TimingReport& report);
        friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
    };
    using Command = CameraCommand;
    struct Name {
        std::string text;
        friend bool operator==(const Name&, const Name&) = default;
    };
    struct OnAir {
        bool on_air = false;
        friend bool operator==(const OnAir&, const OnAir&) = default;
    };
    struct Other {
        friend bool operator==(const Other&, const Other&) = default;
    };
    using Value = std::variant<ProbeAnswer, KeyFrameRequest, Bitrate, ReceiverReport, Command, Name, OnAir, Other>;

    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    ControlMessage(T&& v) : value(std::forward<T>(v)) {}

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    static Result<ControlMessage, WireError> decode(ByteView bytes);
    // Appends the message to `out`; `Other` appends nothing; never fails.
    static void encode(const ControlMessage& message, Bytes& out);
    static Bytes to_bytes(const ControlMessage& message);

    friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

}  // namespace corvantine::protocol
