#pragma once
// The bitstream and slice-control buffers of one picture, in DXVA's short slice
// format: each slice unit behind a three-byte start code.

#include <windows.h>
// dxva.h needs the base types first.
#include <dxva.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "decoder/decode_error.h"

namespace corvantine::decoder {

struct WrittenBitstream {
    std::vector<DXVA_Slice_HEVC_Short> slices;
    // The submitted size: the units and their padding, a multiple of 128.
    std::size_t size = 0;
};

// Writes the slice units into the hardware's buffer; the entries cover the
// whole used size, the padding counted in the last one.
Result<WrittenBitstream, DecodeError> write_bitstream(std::span<const std::span<const std::uint8_t>> slice_units,
                                                      std::span<std::uint8_t> buffer);
// The same into `written`, whose storage it reuses.
Result<void, DecodeError> write_bitstream(std::span<const std::span<const std::uint8_t>> slice_units,
                                          std::span<std::uint8_t> buffer, WrittenBitstream& written);

}  // namespace corvantine::decoder
