#pragma once
// The mapping of a picture's short-term reference set onto picture slots and onto
// the lists the hardware takes.

#include <cstddef>
#include <cstdint>
#include "common/fixed_list.h"
#include "common/result.h"
#include "decoder/hevc/picture_slots.h"
#include "decoder/decode_error.h"
#include "decoder/hevc/sets/short_term_rps.h"

namespace corvantine::decoder {

struct HevcStream;

// DXVA's limits: 15 reference pictures, 8 in each current list.
inline constexpr std::size_t kMaxReferences = 15;
inline constexpr std::size_t kMaxCurrentReferences = 8;

// Lists in place: a reference set names at most as many pictures as it has entries.
struct ReferenceMapping {
    // Every slot that stays a reference, in increasing slot index.
    FixedList<SlotReference, kMaxPictureSlots> references;
    // Positions in `references`, in the set's order.
    FixedList<std::uint8_t, kMaxCurrentReferences> st_curr_before;
    FixedList<std::uint8_t, kMaxCurrentReferences> st_curr_after;
    ReferenceMask mask = 0;
};

Result<ReferenceMapping, DecodeError> map_references(const HevcStream& stream, const ShortTermRps& set,
                                                     std::int32_t pic_order_cnt_val, bool no_rasl_output);

}  // namespace corvantine::decoder
