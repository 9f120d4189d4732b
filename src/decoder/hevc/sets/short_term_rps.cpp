#include "decoder/hevc/sets/short_term_rps.h"

#include <cstdlib>

namespace corvantine::decoder {
namespace {

bool comes_before(const RpsEntry& a, const RpsEntry& b) {
    const bool a_negative = a.delta_poc < 0;
    const bool b_negative = b.delta_poc < 0;
    if (a_negative != b_negative) return a_negative;
    return std::llabs(a.delta_poc) < std::llabs(b.delta_poc);
}

std::optional<ShortTermRps> read_explicit(BitReader& r, std::uint32_t max_dec) {
    ShortTermRps set;
    auto negatives = r.read_ue_max("num_negative_pics", max_dec);
    if (!negatives) return std::nullopt;
    auto positives = r.read_ue_max("num_positive_pics", max_dec - *negatives);
    if (!positives) return std::nullopt;
    std::int32_t delta = 0;
    for (std::uint32_t i = 0; i < *negatives; ++i) {
        auto minus1 = r.read_ue_max("delta_poc_s0_minus1", 32767);
        auto used = minus1 ? r.read_flag("used_by_curr_pic_s0_flag") : std::nullopt;
        if (!used) return std::nullopt;
        delta -= static_cast<std::int32_t>(*minus1) + 1;
        set.entries[set.count++] = {delta, *used};
    }
    delta = 0;
    for (std::uint32_t i = 0; i < *positives; ++i) {
        auto minus1 = r.read_ue_max("delta_poc_s1_minus1", 32767);
        auto used = minus1 ? r.read_flag("used_by_curr_pic_s1_flag") : std::nullopt;
        if (!used) return std::nullopt;
        delta += static_cast<std::int32_t>(*minus1) + 1;
        set.entries[set.count++] = {delta, *used};
    }
    return set;
}

}  // namespace

std::uint32_t ShortTermRps::num_negative() const {
    std::uint32_t n = 0;
    while (n < count && entries[n].delta_poc < 0) ++n;
    return n;
}

void sort_rps_entries(ShortTermRps& set) {
    for (std::uint32_t i = 1; i < set.count; ++i) {
        const RpsEntry moving = set.entries[i];
        std::uint32_t j = i;
        while (j > 0 && comes_before(moving, set.entries[j - 1])) {
            set.entries[j] = set.entries[j - 1];
            --j;
        }
        set.entries[j] = moving;
    }
}

std::optional<ShortTermRps> parse_st_ref_pic_set(BitReader& r, std::span<const ShortTermRps> earlier_sets,
                                                 std::uint32_t index, bool in_slice_header,
                                                 std::uint32_t max_dec_pic_buffering_minus1) {
    // Bounded by the SPS's own bound, which is at most 15, so 16 entries always hold a set.
    if (max_dec_pic_buffering_minus1 > 15) return std::nullopt;
    bool predicted = false;
    if (index != 0) {
        auto flag = r.read_flag("inter_ref_pic_set_prediction_flag");
        if (!flag) return std::nullopt;
        predicted = *flag;
    }
    if (!predicted) return read_explicit(r, max_dec_pic_buffering_minus1);

    std::uint32_t ref_index = index - 1;
    if (in_slice_header) {
        auto delta_idx_minus1 = r.read_ue_max("delta_idx_minus1", index - 1);
        if (!delta_idx_minus1) return std::nullopt;
        ref_index = index - (*delta_idx_minus1 + 1);
    }
    if (ref_index >= earlier_sets.size()) return std::nullopt;
    const ShortTermRps& ref = earlier_sets[ref_index];

    auto sign = r.read_bits("delta_rps_sign", 1);
    auto abs_minus1 = sign ? r.read_ue_max("abs_delta_rps_minus1", 32767) : std::nullopt;
    if (!abs_minus1) return std::nullopt;
    const std::int32_t delta_rps = (1 - 2 * static_cast<std::int32_t>(*sign)) * (static_cast<std::int32_t>(*abs_minus1) + 1);

    ShortTermRps set;
    for (std::uint32_t j = 0; j <= ref.count; ++j) {
        auto used = r.read_flag("used_by_curr_pic_flag");
        if (!used) return std::nullopt;
        bool use_delta = true;
        if (!*used) {
            auto flag = r.read_flag("use_delta_flag");
            if (!flag) return std::nullopt;
            use_delta = *flag;
        }
        if (!*used && !use_delta) continue;
        const std::int32_t delta = (j < ref.count ? ref.entries[j].delta_poc : 0) + delta_rps;
        if (delta == 0) continue;
        if (set.count >= max_dec_pic_buffering_minus1) return std::nullopt;
        set.entries[set.count++] = {delta, *used};
    }
    sort_rps_entries(set);
    set.num_delta_pocs_of_ref = in_slice_header ? ref.count : 0;
    return set;
}

}  // namespace corvantine::decoder
