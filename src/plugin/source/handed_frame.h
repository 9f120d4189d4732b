#pragma once
// A picture given to the picture output whose report has not come back yet.

#include <cstdint>
#include "common/ring_queue.h"
#include "plugin/source/frame_timing.h"

namespace corvantine::plugin {

struct HandedFrame {
    std::uint64_t record_id = 0;  // counted from 0 in each watch
    FrameTiming timing;
};

// In hand-over order, in kept storage.
using HandedFrames = RingQueue<HandedFrame>;

}  // namespace corvantine::plugin
