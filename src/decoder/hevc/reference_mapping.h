#pragma once
// The mapping of a picture's short-term reference set onto picture slots and onto
// the lists the hardware takes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.h"
#include "decoder/hevc/picture_slots.h"
#include "decoder/decode_error.h"
#include "decoder/hevc/sets/short_term_rps.h"

namespace corvantine::decoder {

struct HevcStream;

// DXVA's limits: 15 reference pictures, 8 in each current list.
inline constexpr std::size_t kMaxReferences = 15;
inline constexpr std::size_t kMaxCurrentReferences = 8;

struct ReferenceMapping {
    // Every slot that stays a reference, in increasing slot index.
    std::vector<SlotReference> references;
    // Positions in `references`, in the set's order.
    std::vector<std::uint8_t> st_curr_before;
    std::vector<std::uint8_t> st_curr_after;
    ReferenceMask mask = 0;
};

Result<ReferenceMapping, DecodeError> map_references(const HevcStream& stream, const ShortTermRps& set,
                                                     std::int32_t pic_order_cnt_val, bool no_rasl_output);

}  // namespace corvantine::decoder
