#pragma once
// One picture waiting in the hand-off for the tick it is due at.

#include <cstdint>

#include "plugin/decode/d3d11/picture_buffer.h"

namespace corvantine::plugin {

struct HandoffEntry {
    PictureBuffer picture;
    // Chosen by the worker; comes back in the picture's OutputRecord.
    std::uint64_t record_id = 0;
    // Microseconds of OBS's clock.
    std::uint64_t due_us = 0;
    // The picture stays on screen after it is shown (a clip's last picture).
    bool hold = false;
};

}  // namespace corvantine::plugin
