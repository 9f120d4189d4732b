#pragma once
// A decoded picture, still on the graphics adapter. While it exists its picture
// slot is not reused; it may outlive the decoder that made it. Stays on the
// thread that opened that decoder.

#include <cstddef>
#include <cstdint>

#include "decoder/d3d11/surface_bundle.h"
#include "decoder/hevc/picture_slots.h"

namespace corvantine::decoder {

struct DecodedPicture {
    SlotHolder holder;
    // The slice of the bundle's texture array (= the slot index).
    std::size_t index = 0;
    SurfaceBundleHandle bundle;
    std::uint64_t sample_number = 0;
};

}  // namespace corvantine::decoder
