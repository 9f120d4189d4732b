#pragma once
// The records that cross the camera sender's handle.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/loss/simulated_loss.h"
#include "protocol/wire/camera_message.h"
#include "protocol/wire/control_message.h"

namespace corvantine::protocol {

struct SenderConfig {
    std::string camera_id;
    std::string device_label;
    std::string camera_name;
    LossPattern loss;
    std::optional<std::uint16_t> listen_port;
    std::uint32_t max_bitrate = 10'000'000;
    bool announce = false;
    bool start_direct = false;
    bool hub_seen = false;
    bool all_remote = false;  // used only by the direct-mode listener
};

// One encoded packet; the sender copies the payload.
struct OutgoingFrame {
    std::span<const std::uint8_t> payload;
    std::uint64_t capture_us = 0;
    std::uint64_t queued_us = 0;
    std::uint32_t duration_us = 0;
    std::uint8_t track = 0;  // 0 video, 1 sound
    bool key = false;
};

struct HubPairing {
    std::optional<std::string> address;  // host and port
    std::optional<std::string> name;
    std::optional<std::string> id;
    friend bool operator==(const HubPairing&, const HubPairing&) = default;
};

// The pairing as it was when a connection to the hub was dialed.
struct HubTarget {
    std::string address;
    std::optional<std::string> name;
    std::optional<std::string> id;
};

struct SenderStatus {
    std::string last_error;
    // The hub's status line when it answered the last dial and refused it.
    std::optional<std::string> refused_status;
    std::optional<std::string> peer_hub_name;
    std::optional<std::string> direct_label;
    std::optional<ControlMessage::ReceiverReport> last_receiver_report;
    std::uint32_t epoch = 0;
    std::uint32_t rate = 0;
    std::uint32_t queued_media_us = 0;
    std::uint32_t last_rtt_us = 0;
    std::uint32_t video_frames_last_second = 0;
    std::uint32_t bits_last_second = 0;
    std::uint32_t dropped_frames = 0;
    bool streaming = false;
    bool waiting_for_config = false;
    bool direct_unpaired = false;
    bool key_frame_wanted = false;
    bool error_sticky = false;
    bool on_air = false;
    std::uint8_t connection_kind = 2;
};

inline constexpr std::uint8_t kDialedConnection = 0;
inline constexpr std::uint8_t kHandedOverConnection = 1;
inline constexpr std::uint8_t kNoConnection = 2;

}  // namespace corvantine::protocol
