#pragma once
// Copies a decoded picture into CPU memory as NV12 and hands its planes to the caller.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/function_ref.h"
#include "decoder/d3d11/decoded_picture.h"
#include "decoder/decode_error.h"

namespace corvantine::decoder {

// Borrowed bytes, valid only during the copy function's call.
struct PlaneView {
    std::span<const std::uint8_t> bytes;
    std::size_t row_pitch = 0;
};

// Called once with the Y plane and the interleaved UV plane; copies what it
// needs. Borrowed for the call, so that a read-back touches no heap.
using PlaneCopy = FunctionRef<void(const PlaneView& y, const PlaneView& uv)>;

DecodeResult<void> read_back_picture(const DecodedPicture& picture, PlaneCopy copy);

}  // namespace corvantine::decoder
