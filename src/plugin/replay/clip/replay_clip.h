#pragma once
// The replay clip being loaded or played on one replay connection: its order
// from Tessary, how far its frames have come, and where its playback stands.

#include <cstdint>
#include <deque>
#include <optional>

#include "plugin/decode/d3d11/pooled_picture.h"
#include "protocol/wire/byte_cursor.h"

namespace corvantine::plugin {

enum class ClipPhase : std::uint8_t { awaiting_stream_config, awaiting_first_picture, ready, playing, done };

// A frame waiting to be decoded: its own copy of the payload.
struct ClipFrame {
    protocol::Bytes payload;
    std::uint64_t capture_us = 0;
    std::uint32_t duration_us = 0;
};

// The next picture to queue, with its frame's times.
struct PendingClipPicture {
    PooledPicture picture;
    std::uint64_t capture_us = 0;
    std::uint32_t duration_us = 0;
};

struct ReplayClip {
    std::uint32_t task_id = 0;
    // On the capture-time scale of the clip's frames.
    std::uint64_t start_us = 0;
    std::uint64_t end_us = 0;
    std::uint8_t speed = 100;  // percent, 1 to 100

    ClipPhase phase = ClipPhase::awaiting_stream_config;
    std::uint32_t next_index = 0;
    std::uint64_t previous_us = 0;
    // Payload bytes of every frame taken so far.
    std::uint64_t total_bytes = 0;
    std::uint32_t first_duration_us = 0;

    std::deque<ClipFrame> ring;
    std::optional<PendingClipPicture> pending;
    // OBS's clock from here on.
    std::uint64_t not_before_us = 0;
    std::uint64_t play_start_us = 0;

    // The last picture: queued with its scaled hold, and when to look whether a tick showed it.
    bool last_queued = false;
    std::uint64_t hold_us = 0;
    std::uint64_t next_look_us = 0;
    // A tick showed it (or a one-picture clip plays): done at hold_end_us.
    bool hold_started = false;
    std::uint64_t hold_end_us = 0;

    // When the pending picture at capture time t is due on OBS's clock.
    std::uint64_t due_of(std::uint64_t t) const { return play_start_us + (t - start_us) * 100 / speed; }
    std::uint64_t scaled(std::uint64_t duration) const { return duration * 100 / speed; }
};

}  // namespace corvantine::plugin
