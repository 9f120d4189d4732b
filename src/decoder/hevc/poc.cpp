#include "decoder/hevc/poc.h"

namespace corvantine::decoder {

DecodeError poc_overflow() { return DecodeError::message("the picture order count overflows"); }

Result<PictureOrder, DecodeError> derive_poc(std::uint32_t slice_pic_order_cnt_lsb, std::uint32_t log2_max_lsb,
                                             bool no_rasl_output, std::int32_t prev_poc_msb,
                                             std::uint32_t prev_poc_lsb) {
    const auto lsb = static_cast<std::int64_t>(slice_pic_order_cnt_lsb);
    std::int64_t msb = 0;
    if (!no_rasl_output) {
        const std::int64_t max_lsb = std::int64_t{1} << log2_max_lsb;
        const auto prev_lsb = static_cast<std::int64_t>(prev_poc_lsb);
        msb = prev_poc_msb;
        if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
            msb += max_lsb;
        } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
            msb -= max_lsb;
        }
    }
    const std::int64_t val = msb + lsb;
    if (msb < INT32_MIN || msb > INT32_MAX || val < INT32_MIN || val > INT32_MAX) {
        return fail(poc_overflow());
    }
    return PictureOrder{static_cast<std::int32_t>(msb), static_cast<std::int32_t>(val)};
}

}  // namespace corvantine::decoder
