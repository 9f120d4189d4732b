#pragma once
// The picture parameters the hardware decodes one picture with.

#include <windows.h>
// dxva.h needs the base types first.
#include <dxva.h>

#include <cstddef>
#include <cstdint>

#include "decoder/hevc/reference_mapping.h"
#include "decoder/hevc/sets/pps.h"
#include "decoder/hevc/sets/sps.h"
#include "decoder/hevc/slice_header.h"

namespace corvantine::decoder {

DXVA_PicParams_HEVC fill_pic_params(const Sps& sps, const Pps& pps, const SliceHeader& first_slice,
                                    std::uint8_t nal_unit_type, std::int32_t pic_order_cnt_val, std::size_t slot,
                                    const ReferenceMapping& mapping, std::uint32_t status_number);

}  // namespace corvantine::decoder
