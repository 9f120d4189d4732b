#pragma once
// The receive-side state of one camera stream that comes straight from a
// phone: every binary message passes through accept, which decodes it, holds
// the phone to the order of the protocol (one hello of this version first,
// frames only after a stream configuration and of its epoch, sequence numbers
// that never go back on their track), keeps the clock samples, and gives the
// answer each probe needs. Owned by the link's thread; one per connection.

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.h"
#include "protocol/check/clock_samples.h"
#include "protocol/check/stream_error.h"
#include "protocol/wire/byte_cursor.h"
#include "protocol/wire/camera_message.h"
#include "protocol/wire/control_message.h"

namespace corvantine::protocol {

// An accepted frame with what the receiver knows about it.
struct CheckedFrame {
    MediaFrame frame;  // its payload is a view of the message given to accept
    std::optional<std::int64_t> clock_offset_us;  // receiver minus sender clock, when known
    std::uint64_t arrival_us = 0;  // the now_us given to accept
    std::uint32_t lost_before = 0;  // sequence numbers of its track skipped just before it
    friend bool operator==(const CheckedFrame&, const CheckedFrame&) = default;
};

// What an accepted message means.
struct StreamEvent {
    using Frame = CheckedFrame;
    using Hello = protocol::Hello;
    using StreamConfig = protocol::StreamConfig;
    using Report = SenderReport;
    using Probe = protocol::Probe;
    using Status = CameraStatus;
    using Name = CameraMessage::Name;
    using Format = VideoFormat;
    using Other = CameraMessage::Other;
    using Value = std::variant<Frame, Hello, StreamConfig, Report, Probe, Status, Name, Format, Other>;

    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    StreamEvent(T&& v) : value(std::forward<T>(v)) {}

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

struct CheckedMessage {
    StreamEvent event;
    std::optional<ControlMessage> reply;  // present exactly for a probe: its ProbeAnswer
};

// The latest probe: its id, its sender time and the receiver's now_us at its arrival.
struct ProbeArrival {
    std::uint32_t probe_id = 0;
    std::uint64_t sender_us = 0;
    std::uint64_t arrival_us = 0;
    friend bool operator==(const ProbeArrival&, const ProbeArrival&) = default;
};

class StreamChecker {
public:
    // bytes: one binary message's payload; now_us: the receiver's now_us at its
    // arrival. A frame event's payload is a view of bytes.
    Result<CheckedMessage, StreamError> accept(ByteView bytes, std::uint64_t now_us);

    const std::optional<ProbeArrival>& last_probe() const { return last_probe_; }
    const ClockSamples& clock() const { return clock_; }
    // The accepted hello, always of this protocol version.
    const std::optional<Hello>& hello() const { return hello_; }
    const std::optional<StreamConfig>& config() const { return config_; }
    std::uint32_t next_sequence(Track track) const { return next_sequence_[static_cast<std::size_t>(track)]; }

private:
    Result<CheckedMessage, StreamError> accept_frame(const MediaFrame& frame, std::uint64_t now_us);
    CheckedMessage accept_probe(const Probe& probe, std::uint64_t now_us);

    std::optional<ProbeArrival> last_probe_;
    ClockSamples clock_;
    std::optional<Hello> hello_;
    std::optional<StreamConfig> config_;
    std::array<std::uint32_t, 2> next_sequence_{};
};

}  // namespace corvantine::protocol
