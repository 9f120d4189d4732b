#pragma once
// Picture order counts (H.265 8.3.1).

#include <cstdint>

#include "common/result.h"
#include "decoder/decode_error.h"

namespace corvantine::decoder {

struct PictureOrder {
    std::int32_t pic_order_cnt_msb = 0;
    std::int32_t pic_order_cnt_val = 0;
};

// The POC of a picture from its lsb and the POC state of prevTid0Pic; log2_max_lsb
// is 4 to 16.
Result<PictureOrder, DecodeError> derive_poc(std::uint32_t slice_pic_order_cnt_lsb, std::uint32_t log2_max_lsb,
                                             bool no_rasl_output, std::int32_t prev_poc_msb,
                                             std::uint32_t prev_poc_lsb);

DecodeError poc_overflow();

}  // namespace corvantine::decoder
