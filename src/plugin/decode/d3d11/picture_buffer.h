#pragma once
// One CPU picture for OBS: tight NV12, the Y plane (width x height bytes) and
// then the interleaved UV plane (width x height/2 bytes), every row exactly
// width bytes. The only picture form that crosses to OBS's thread.

#include <cstdint>
#include <vector>

namespace corvantine::plugin {

using PictureBytes = std::vector<std::uint8_t>;

struct PictureBuffer {
    PictureBytes bytes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

}  // namespace corvantine::plugin
