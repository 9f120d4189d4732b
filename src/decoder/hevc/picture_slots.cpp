#include "decoder/hevc/picture_slots.h"

#include <bit>
#include <limits>
#include <string>

#include "decoder/hevc/hevc_stream.h"

namespace corvantine::decoder {

std::vector<PictureSlot> make_picture_slots(std::size_t n) { return std::vector<PictureSlot>(n); }

Result<void, DecodeError> grow_picture_slots(HevcStream& stream, std::size_t n) {
    if (n > kMaxPictureSlots) {
        return fail_message("a decoder that needs " + std::to_string(n) + " picture slots, over the " +
                            std::to_string(kMaxPictureSlots) + " the picture buffer keeps");
    }
    while (stream.slots.size() < n) {
        stream.slots.emplace_back();
    }
    return Ok{};
}

std::optional<std::size_t> find_free_slot(std::span<const PictureSlot> slots) {
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (slots[k].is_free()) {
            return k;
        }
    }
    return std::nullopt;
}

FixedList<SlotReference, kMaxPictureSlots> list_reference_mask(ReferenceMask mask, std::span<const PictureSlot> slots) {
    // One entry per bit of the mask: the list never fills up.
    static_assert(kMaxPictureSlots >= std::numeric_limits<ReferenceMask>::digits);
    FixedList<SlotReference, kMaxPictureSlots> list;
    while (mask != 0) {
        const auto slot = static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        static_cast<void>(list.push_back({slot, slot < slots.size() ? slots[slot].pic_order_cnt_val : 0}));
    }
    return list;
}

}  // namespace corvantine::decoder
