#pragma once
// The decoded picture store: numbered slots, where slot k is slice k of the
// decoder's texture array, so a slot index is also the surface index the
// hardware sees.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/fixed_list.h"
#include "common/result.h"
#include "decoder/decode_error.h"

namespace corvantine::decoder {

struct HevcStream;

// The most slots a stream keeps; a reference mask has one bit per slot.
inline constexpr std::size_t kMaxPictureSlots = 64;

// Bit k set for slot k.
using ReferenceMask = std::uint64_t;

// Held once by its slot and once by every decoded picture of the slot: while any
// picture holds it, the slot is not reused. Counted on one thread only.
struct SlotToken {};
using SlotHolder = std::shared_ptr<const SlotToken>;

struct PictureSlot {
    SlotHolder holder = std::make_shared<const SlotToken>();
    std::int32_t pic_order_cnt_val = 0;
    bool is_reference = false;

    // Not a reference, and no picture of it is held outside the store.
    bool is_free() const { return !is_reference && holder.use_count() == 1; }
};

// One entry of a reference list: a slot and the picture order count it holds.
struct SlotReference {
    std::size_t slot = 0;
    std::int32_t pic_order_cnt_val = 0;

    friend bool operator==(const SlotReference&, const SlotReference&) = default;
};

std::vector<PictureSlot> make_picture_slots(std::size_t n);

// Adds fresh slots until the stream has n; never shrinks.
Result<void, DecodeError> grow_picture_slots(HevcStream& stream, std::size_t n);

// The lowest free slot.
std::optional<std::size_t> find_free_slot(std::span<const PictureSlot> slots);

// The slots of a mask, in increasing slot index.
FixedList<SlotReference, kMaxPictureSlots> list_reference_mask(ReferenceMask mask, std::span<const PictureSlot> slots);

}  // namespace corvantine::decoder
