#include "plugin/send/capture/placement.h"

#include <algorithm>

namespace corvantine::send {

Placement send_placement(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t w = std::max<std::uint32_t>(width, 1);
    const std::uint64_t h = std::max<std::uint32_t>(height, 1);
    std::uint64_t W = 1920;
    std::uint64_t H = 1080;
    if (w * 1080 < h * 1920) {
        W = std::max<std::uint64_t>(1, (w * 1080 + h / 2) / h);
    } else {
        H = std::max<std::uint64_t>(1, (h * 1920 + w / 2) / w);
    }
    return {static_cast<std::uint32_t>((1920 - W) / 2), static_cast<std::uint32_t>((1080 - H) / 2),
            static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H)};
}

}  // namespace corvantine::send
