#include "decoder/hevc/reference_mapping.h"

#include <bit>
#include <tuple>
#include <string>

#include "decoder/hevc/hevc_stream.h"
#include "decoder/hevc/poc.h"

namespace corvantine::decoder {

namespace {

DecodeError missing_reference(std::int64_t reference_poc, std::int32_t pic_order_cnt_val) {
    return DecodeError::message("the reference at " + std::to_string(reference_poc) + " the picture at " +
                                std::to_string(pic_order_cnt_val) + " predicts from is missing");
}

}  // namespace

Result<ReferenceMapping, DecodeError> map_references(const HevcStream& stream, const ShortTermRps& set,
                                                     std::int32_t pic_order_cnt_val, bool no_rasl_output) {
    ReferenceMapping mapping;
    // Each entry of the set adds at most one slot.
    using Slots = FixedList<std::size_t, std::tuple_size_v<decltype(ShortTermRps::entries)>>;
    Slots before_slots;
    Slots after_slots;
    for (std::size_t i = 0; i < set.count; ++i) {
        const auto& entry = set.entries[i];
        const std::int64_t wanted = std::int64_t{pic_order_cnt_val} + entry.delta_poc;
        if (no_rasl_output) {
            // A new coded video sequence keeps nothing from before it.
            if (entry.used_by_curr) {
                return fail(missing_reference(wanted, pic_order_cnt_val));
            }
            continue;
        }
        if (wanted < INT32_MIN || wanted > INT32_MAX) {
            return fail(poc_overflow());
        }
        std::optional<std::size_t> match;
        for (std::size_t k = 0; k < stream.slots.size(); ++k) {
            if (stream.slots[k].is_reference && stream.slots[k].pic_order_cnt_val == wanted) {
                match = k;
                break;
            }
        }
        if (!match) {
            if (entry.used_by_curr) {
                return fail(missing_reference(wanted, pic_order_cnt_val));
            }
            continue;
        }
        mapping.mask |= ReferenceMask{1} << *match;
        // Each entry adds at most one slot, so neither list fills up.
        if (entry.used_by_curr) static_cast<void>((entry.delta_poc < 0 ? before_slots : after_slots).push_back(*match));
    }
    const auto too_many = [] { return fail(DecodeError::message("the picture has more references than DXVA takes")); };
    mapping.references = list_reference_mask(mapping.mask, stream.slots);
    if (mapping.references.size() > kMaxReferences) return too_many();
    const auto position = [&](std::size_t slot) {
        const ReferenceMask below = (ReferenceMask{1} << slot) - 1;
        return static_cast<std::uint8_t>(std::popcount(mapping.mask & below));
    };
    // A current list with no room left is a picture DXVA cannot be given.
    for (const auto slot : before_slots) {
        if (!mapping.st_curr_before.push_back(position(slot))) return too_many();
    }
    for (const auto slot : after_slots) {
        if (!mapping.st_curr_after.push_back(position(slot))) return too_many();
    }
    return mapping;
}

}  // namespace corvantine::decoder
