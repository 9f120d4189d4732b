#pragma once
// The sound's own time line: it follows the captured chunks and restarts when
// they jump, so that AAC frames are stamped by count from its start.

#include <cstdint>

namespace corvantine::send {

struct SoundTimeline {
    bool started = false;
    std::uint64_t start_us = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t samples_since_start = 0;  // per channel
    std::uint64_t frames_since_start = 0;   // AAC frames
};

}  // namespace corvantine::send
