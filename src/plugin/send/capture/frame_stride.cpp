#include "plugin/send/capture/frame_stride.h"

#include <algorithm>
#include <limits>

namespace corvantine::send {

FrameStride send_frame_stride(std::uint64_t frame_interval_ns) {
    constexpr std::uint64_t second = 1'000'000'000;
    const std::uint64_t interval = std::max<std::uint64_t>(1, frame_interval_ns);
    // (interval + 1) * 60 past one second, tested without overflowing: every frame is slow enough.
    const std::uint64_t every =
        interval >= second / 60 ? 1 : (second + (interval + 1) * 60 - 1) / ((interval + 1) * 60);
    const std::uint64_t span = interval * every;
    const std::uint64_t fps = std::max<std::uint64_t>(1, (second + span / 2) / span);
    return {every, static_cast<std::uint16_t>(std::min<std::uint64_t>(fps, std::numeric_limits<std::uint16_t>::max()))};
}

}  // namespace corvantine::send
