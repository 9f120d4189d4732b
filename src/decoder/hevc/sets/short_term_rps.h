#pragma once
// One short-term reference picture set (st_ref_pic_set of H.265), from an SPS or
// a slice header.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "decoder/hevc/bit_reader.h"

namespace corvantine::decoder {

struct RpsEntry {
    std::int32_t delta_poc = 0;
    bool used_by_curr = false;
    friend bool operator==(const RpsEntry&, const RpsEntry&) = default;
};

struct ShortTermRps {
    // S0 (negative deltas, nearest first) then S1 (positive deltas, nearest first).
    std::array<RpsEntry, 16> entries{};
    std::uint32_t count = 0;  // NumDeltaPocs, at most 15
    // The predicting set's count when predicted inside a slice header, else 0.
    std::uint32_t num_delta_pocs_of_ref = 0;

    std::span<const RpsEntry> used_entries() const { return {entries.data(), count}; }
    std::uint32_t num_negative() const;  // NumNegativePics
    std::uint32_t num_positive() const { return count - num_negative(); }
};

// Reads set number `index`; `earlier_sets` are the SPS's sets read so far (all
// of them from a slice header, where index is num_short_term_ref_pic_sets).
// Fails on a read failure or an exceeded bound.
std::optional<ShortTermRps> parse_st_ref_pic_set(BitReader& reader, std::span<const ShortTermRps> earlier_sets,
                                                 std::uint32_t index, bool in_slice_header,
                                                 std::uint32_t max_dec_pic_buffering_minus1);

// Negative deltas before positive ones, each side by increasing distance from 0; stable.
void sort_rps_entries(ShortTermRps& set);

}  // namespace corvantine::decoder
