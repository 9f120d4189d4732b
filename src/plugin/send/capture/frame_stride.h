#pragma once
// The picture rate rule: every n-th OBS frame, so that at most 60 a second are sent.

#include <cstdint>

namespace corvantine::send {

struct FrameStride {
    std::uint64_t every = 1;  // n
    std::uint16_t fps = 1;    // the rate that results, to the nearest integer
    bool operator==(const FrameStride&) const = default;
};

FrameStride send_frame_stride(std::uint64_t frame_interval_ns);

}  // namespace corvantine::send
