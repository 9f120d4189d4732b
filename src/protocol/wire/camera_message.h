#pragma once
// The messages a camera sends to whatever receives its stream. One message is
// the payload of one binary WebSocket message: a type byte, then packed
// little-endian fields.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.h"
#include "protocol/wire/byte_cursor.h"
#include "protocol/wire/wire_error.h"

namespace corvantine::protocol {

inline constexpr std::uint16_t kProtocolVersion = 5;

enum class VideoCodec : std::uint8_t { Hevc = 1, H264 = 2 };
enum class Track : std::uint8_t { Video = 0, Sound = 1 };
// Only the numbers are fixed by the protocol; their meaning is the camera's.
enum class Lens : std::uint8_t {};
enum class FocusMode : std::uint8_t {};
inline constexpr std::uint8_t kLensCount = 4;
inline constexpr std::uint8_t kFocusModeCount = 3;

struct Hello {
    std::uint16_t version = kProtocolVersion;
    std::string camera_id;
    std::string device_label;
    std::string camera_name;
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct AudioConfig {
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;
    Bytes audio_specific_config;  // at most 65,535 bytes
    friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

struct StreamConfig {
    std::uint32_t epoch = 0;
    VideoCodec codec = VideoCodec::Hevc;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t fps = 0;
    Bytes record;  // the decoder configuration record (hvcC for HEVC)
    std::optional<AudioConfig> audio;  // AAC when present
    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

inline constexpr std::size_t kMediaFrameHeaderBytes = 31;

struct MediaFrame {
    std::uint32_t epoch = 0;
    Track track = Track::Video;
    bool key_frame = false;
    std::uint32_t sequence = 0;
    std::uint64_t capture_us = 0;
    std::uint64_t queued_us = 0;
    std::uint32_t duration_us = 0;
    // A view of the message the frame was read from, valid while those bytes are.
    ByteView payload;
    friend bool operator==(const MediaFrame& a, const MediaFrame& b);
};

// Three bytes that the camera sender copies into every report.
struct ReportExtras {
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    bool flag = false;
    friend bool operator==(const ReportExtras&, const ReportExtras&) = default;
};

struct SenderReport {
    ReportExtras extras;
    std::uint16_t frames_x100 = 0;  // frames sent during the last second, times 100
    std::uint32_t bits = 0;         // bits sent during the last second
    std::uint32_t target_bitrate = 0;
    std::uint32_t queued_us = 0;
    std::uint32_t round_trip_us = 0;
    std::uint32_t dropped_frames = 0;
    friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct Probe {
    std::uint32_t probe_id = 0;
    std::uint64_t sender_us = 0;
    std::uint32_t answered_probe_id = 0;  // the last probe whose answer the sender received
    std::uint64_t answer_arrival_us = 0;  // 0 when there is none
    friend bool operator==(const Probe&, const Probe&) = default;
};

// Read on a phone link; only the capability byte is used, the rest passes through.
struct CameraStatus {
    static constexpr std::uint8_t kAcceptsOnAir = 0x80;
    std::array<float, 18> values{};        // camera values 1 to 18
    std::array<std::uint16_t, 5> counts{};  // the five u16 values
    std::uint8_t capabilities = 0;
    Lens lens{};
    FocusMode focus{};
    std::uint8_t flags = 0;  // bits 0 to 6
    bool accepts_on_air() const { return (capabilities & kAcceptsOnAir) != 0; }
    friend bool operator==(const CameraStatus&, const CameraStatus&) = default;
};

inline constexpr std::size_t kCameraStatusBytes = 87;

struct VideoFormat {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool on_air = false;
    friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

struct CameraMessage {
    using Frame = MediaFrame;
    using Report = SenderReport;
    using Status = CameraStatus;
    using Format = VideoFormat;
    struct Name {
        std::string text;
        friend bool operator==(const Name&, const Name&) = default;
    };
    // A type byte this reader does not know; written as nothing.
    struct Other {
        friend bool operator==(const Other&, const Other&) = default;
    };
    using Value = std::variant<Hello, StreamConfig, Frame, Report, Probe, Status, Name, Format, Other>;

    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    CameraMessage(T&& v) : value(std::forward<T>(v)) {}

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    // Texts and records are owned copies; a frame's payload is a view of `bytes`.
    static Result<CameraMessage, WireError> decode(ByteView bytes);
    // Appends the message to `out`. Only a stream configuration can fail (see
    // encode_stream_config), and then nothing is appended.
    static Result<void, WireError> encode(const CameraMessage& message, Bytes& out);

    friend bool operator==(const CameraMessage&, const CameraMessage&) = default;
};

// The stream configuration part of the writer. A record of 2^32 bytes or more,
// or an AudioSpecificConfig over 65,535 bytes, would not fit its length field
// and is refused, with nothing appended.
Result<void, WireError> encode_stream_config(const StreamConfig& config, Bytes& out);

// Appends a frame's header and then its payload.
void encode_media_frame(const MediaFrame& frame, Bytes& out);
// The frame's 31-byte header alone (its payload follows it on the wire).
void write_media_frame_header(const MediaFrame& frame, std::span<std::uint8_t, kMediaFrameHeaderBytes> header);

}  // namespace corvantine::protocol
