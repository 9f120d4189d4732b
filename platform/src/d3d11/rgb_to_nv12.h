#pragma once
// The video processor's conversion of a BGRA or RGBA picture into NV12, in
// integer arithmetic: each 2x2 block's chroma is the mean of its four pixels'.

#include <cstddef>
#include <cstdint>

namespace corvantine_platform::d3d11 {

struct RgbToNv12Space {
    bool bgra = true;           // else RGBA
    bool studio_input = false;  // RGB in 16-235, else full range
    bool bt709 = false;         // else BT.601
    bool studio_output = true;  // YCbCr in studio range, else full range
};

// Converts a picture of even width and height. The chroma rows follow the luma
// rows in `nv12`, both with `nv12_pitch` bytes a row.
void rgb_to_nv12(const RgbToNv12Space& space, const std::uint8_t* rgb, std::size_t rgb_pitch, std::uint8_t* nv12,
                 std::size_t nv12_pitch, unsigned width, unsigned height);

}  // namespace corvantine_platform::d3d11
