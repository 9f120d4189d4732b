#pragma once
// A decoded picture waiting in the watch's queue for its due time. While it
// waits on the graphics adapter, its decoder picture slot is not reused.

#include "plugin/decode/d3d11/pooled_picture.h"
#include "plugin/source/frame_timing.h"

namespace corvantine::plugin {

struct QueuedFrame {
    PooledPicture picture;
    FrameTiming timing;
};

}  // namespace corvantine::plugin
