#pragma once
// The timing facts of one video frame, as its timing line shows them.

#include <cstdint>

namespace corvantine::plugin {

struct FrameTiming {
    std::uint64_t bytes = 0;       // payload length
    std::uint64_t capture_us = 0;  // the sender's clock
    std::uint64_t recv_us = 0;     // OBS's clock when the watch took the frame
    std::uint64_t decoded_us = 0;  // OBS's clock after decoding
    std::uint64_t due_us = 0;
    std::uint32_t epoch = 0;
    std::uint32_t seq = 0;
    bool keyframe = false;
    friend bool operator==(const FrameTiming&, const FrameTiming&) = default;
};

// When a picture reached OBS: OBS's clock at the hand-over and the tick's frame time.
struct ShownTimes {
    std::uint64_t shown_us = 0;
    std::uint64_t obs_frame_us = 0;
    friend bool operator==(const ShownTimes&, const ShownTimes&) = default;
};

}  // namespace corvantine::plugin
