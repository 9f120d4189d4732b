#pragma once
// One piece of OBS's captured sound, on the now_us clock.

#include <cstdint>
#include <vector>

namespace corvantine::send {

struct SoundChunk {
    std::vector<float> samples;  // interleaved
    std::uint64_t time_us = 0;   // of the first sample
    std::uint32_t frames = 0;    // samples per channel
};

}  // namespace corvantine::send
