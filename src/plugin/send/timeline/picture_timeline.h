#pragma once
// Encoded pictures onto the camera stream, with the stream configuration
// published whenever it changes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "plugin/send/timeline/sender_link.h"

namespace corvantine::send {

// One access unit from the encoder, borrowed for the call.
struct EncodedPicture {
    std::span<const std::uint8_t> units;  // length-prefixed NAL units
    std::uint64_t capture_us = 0;
    std::optional<std::span<const std::uint8_t>> record;  // hvcC, on key pictures
    bool key = false;
};

// Runs on the encoder's output thread; never fails.
void push_video_sample(SenderLink& link, const EncodedPicture& picture);

// The stream configuration from the link's video and sound configuration, given
// to the sender; nothing while there is no video configuration. Called with
// link_lock held.
void publish_stream_config(SenderLink& link);

// A frame's duration in microseconds at a frame rate, rounded.
std::uint32_t picture_duration_us(std::uint16_t fps);

}  // namespace corvantine::send
