#pragma once
// Reads the HEVC decoder configuration record (ISO/IEC 14496-15 hvcC) that a
// camera's stream configuration carries. The units borrow the record's bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "decoder/decode_error.h"

namespace corvantine::decoder {

struct HvccContents {
    // Byte count of the big-endian length in front of every NAL unit of a sample, 1..4.
    std::uint8_t nal_length_size = 4;
    // VPS, SPS and PPS units in record order, each from its two-byte header on.
    std::vector<std::span<const std::uint8_t>> units;
};

// Fails with "not an hvcC record" for every malformed record.
DecodeResult<HvccContents> read_hvcc(std::span<const std::uint8_t> record);

}  // namespace corvantine::decoder
