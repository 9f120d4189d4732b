#pragma once
// The part of a slice segment header that the decoder itself needs; the rest is
// read by the hardware.

#include <cstdint>

#include "common/result.h"
#include "decoder/hevc/bit_reader.h"
#include "decoder/decode_error.h"
#include "decoder/hevc/sets/parameter_set.h"
#include "decoder/hevc/sets/short_term_rps.h"

namespace corvantine::decoder {

struct SliceHeader {
    bool first_slice_segment_in_pic_flag = false;
    std::uint32_t slice_pic_parameter_set_id = 0;
    // 0 for IDR pictures.
    std::uint32_t slice_pic_order_cnt_lsb = 0;
    // 1 when not coded.
    bool pic_output_flag = true;
    // Empty for IDR pictures.
    ShortTermRps short_term_rps;
    // The set was coded in this header rather than chosen from the SPS.
    bool rps_in_header = false;
    // The bits the coded set took.
    std::uint32_t rps_bits = 0;
    std::uint32_t num_delta_pocs_of_ref = 0;
};

// "a slice refers to {} the stream has not sent", with "a PPS" or "an SPS".
Failure<DecodeError> not_sent(const char* what);

// Reads from just behind the NAL unit header.
Result<SliceHeader, DecodeError> parse_slice_header(BitReader& reader, std::uint8_t nal_unit_type,
                                                    const ParameterSetTable& sets);

}  // namespace corvantine::decoder
