/*
 * Runs the short-term reference picture set reader on bit strings written with BitWriter and on
 * sets built directly with make_set. Explicit sets are checked for their entries and for limits on
 * count and delta size. Predicted sets are checked for how a reference set's entries are shifted,
 * dropped, kept unused and re-sorted, both in SPS form and from a slice header. sort_rps_entries
 * is checked for its order. The earlier vector stands for the sets already read, indexed by
 * position.
 */
#include "decoder/hevc/sets/short_term_rps.h"

#include <gtest/gtest.h>

#include <vector>

#include "decoder/bit_writer.h"

namespace corvantine::decoder {
namespace {

using test_support::BitWriter;
using Entries = std::vector<RpsEntry>;

// Copies used_entries() into a vector so that a set compares by value with an expected list.
Entries entries_of(const ShortTermRps& set) { return {set.used_entries().begin(), set.used_entries().end()}; }

ShortTermRps make_set(const Entries& entries) {
    ShortTermRps set;
    for (const auto& e : entries) set.entries[set.count++] = e;
    return set;
}

// index is the position of the set being read among earlier, and max_dec caps how many entries it
// may hold.
std::optional<ShortTermRps> read(const BitWriter& w, const std::vector<ShortTermRps>& earlier, std::uint32_t index,
                                 bool in_slice_header, std::uint32_t max_dec) {
    auto bytes = w.bytes();
    bytes.push_back(0xFF);  // room past the set, so that a short read shows
    BitReader reader(bytes);
    return parse_st_ref_pic_set(reader, earlier, index, in_slice_header, max_dec);
}

TEST(ShortTermRps, Explicit) {
    BitWriter w;
    w.ue(2);  // num_negative_pics
    w.ue(1);  // num_positive_pics
    // Deltas are coded minus one and add up: 0 gives -1, then 1 gives -1 - 2 = -3, and the
    // positive 0 gives +1.
    w.ue(0);
    w.flag(true);
    w.ue(1);
    w.flag(false);
    w.ue(0);
    w.flag(true);
    auto set = read(w, {}, 0, false, 4);
    ASSERT_TRUE(set);
    EXPECT_EQ(entries_of(*set), (Entries{{-1, true}, {-3, false}, {1, true}}));
    EXPECT_EQ(set->num_negative(), 2u);
    // An explicit set takes nothing from a reference set, so num_delta_pocs_of_ref stays 0.
    EXPECT_EQ(set->num_delta_pocs_of_ref, 0u);
}

TEST(ShortTermRps, ExplicitBounds) {
    struct Case {
        std::uint32_t negatives, positives, delta_minus1, max_dec;
        bool readable;
    };
    // Entry counts up to max_dec are read and one more is refused; a delta_minus1 of 32767 is the
    // largest that is read.
    const Case cases[] = {
        {3, 0, 0, 3, true},      {4, 0, 0, 3, false},     {1, 2, 0, 3, true}, {1, 3, 0, 3, false},
        {0, 15, 0, 15, true},    {1, 0, 32767, 4, true},  {1, 0, 32768, 4, false},
    };
    for (const auto& c : cases) {
        BitWriter w;
        w.ue(c.negatives);
        w.ue(c.positives);
        for (std::uint32_t i = 0; i < c.negatives + c.positives; ++i) {
            w.ue(c.delta_minus1);
            w.flag(true);
        }
        EXPECT_EQ(read(w, {}, 0, false, c.max_dec).has_value(), c.readable)
            << c.negatives << " " << c.positives << " " << c.delta_minus1 << " " << c.max_dec;
    }
}

// The reference set (-1, -3), deltaRps -1, every flag 1.
BitWriter predicted_from_two(bool in_slice_header, std::uint32_t delta_idx_minus1) {
    // With deltaRps -1 the reference (-1, -3) gives -2 and -4, and the third flag is for the
    // reference picture itself at -1.
    BitWriter w;
    w.flag(true);  // inter_ref_pic_set_prediction_flag
    if (in_slice_header) w.ue(delta_idx_minus1);
    w.flag(true);  // delta_rps_sign
    w.ue(0);       // abs_delta_rps_minus1
    for (int j = 0; j < 3; ++j) w.flag(true);
    return w;
}

TEST(ShortTermRps, PredictedAndSorted) {
    const std::vector<ShortTermRps> earlier{make_set({{-1, true}, {-3, true}})};
    // Read as set 1, which predicts from set 0.
    auto set = read(predicted_from_two(false, 0), earlier, 1, false, 3);
    ASSERT_TRUE(set);
    EXPECT_EQ(entries_of(*set), (Entries{{-1, true}, {-2, true}, {-4, true}}));
    EXPECT_EQ(set->num_delta_pocs_of_ref, 0u);
    // Three entries do not fit a buffer of three pictures with the current one.
    EXPECT_FALSE(read(predicted_from_two(false, 0), earlier, 1, false, 2));
}

TEST(ShortTermRps, PredictedInASliceHeader) {
    const std::vector<ShortTermRps> earlier{make_set({{-1, true}, {-3, true}}), make_set({{-1, true}})};
    // From index 2, delta_idx_minus1 1 steps back two sets to set 0.
    auto set = read(predicted_from_two(true, 1), earlier, 2, true, 4);
    ASSERT_TRUE(set);
    EXPECT_EQ(entries_of(*set), (Entries{{-1, true}, {-2, true}, {-4, true}}));
    // Only the slice-header form sets num_delta_pocs_of_ref, here to set 0's two entries; the
    // SPS-form read above leaves it 0.
    EXPECT_EQ(set->num_delta_pocs_of_ref, 2u);
    // delta_idx_minus1 may reach back to set 0 but no further.
    EXPECT_FALSE(read(predicted_from_two(true, 2), earlier, 2, true, 4));
}

TEST(ShortTermRps, PredictedEntriesDroppedAndFlipped) {
    // Reference (-2, 1); deltaRps +2 gives (0 dropped, 3) and the picture itself at +2.
    const std::vector<ShortTermRps> earlier{make_set({{-2, true}, {1, true}})};
    BitWriter w;
    w.flag(true);
    w.flag(false);  // positive
    w.ue(1);        // deltaRps 2
    w.flag(true);   // j 0: 0, dropped
    w.flag(false);  // j 1: not used ...
    w.flag(true);   // ... but kept: 3
    w.flag(false);  // j 2: neither
    w.flag(false);
    auto set = read(w, earlier, 1, false, 4);
    ASSERT_TRUE(set);
    EXPECT_EQ(entries_of(*set), (Entries{{3, false}}));

    // deltaRps -4 on (-2, 1, 2): (-6, -3, -2) and -4 from the picture itself, sorted nearest first.
    const std::vector<ShortTermRps> three{make_set({{-2, true}, {1, false}, {2, true}})};
    BitWriter v;
    v.flag(true);
    v.flag(true);
    v.ue(3);
    v.flag(true);   // j 0
    v.flag(false);  // j 1 not used ...
    v.flag(true);   // ... but kept
    v.flag(true);   // j 2
    v.flag(true);   // j 3
    // Four entries fit within max_dec 5.
    auto sorted = read(v, three, 1, false, 5);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(entries_of(*sorted), (Entries{{-2, true}, {-3, false}, {-4, true}, {-6, true}}));
}

TEST(ShortTermRps, SortIsStableAndSplitsBySign) {
    auto set = make_set({{3, true}, {-1, false}, {1, true}, {-4, true}, {-2, false}});
    sort_rps_entries(set);
    // Negatives come nearest first, then positives in ascending order, and each used flag moves
    // with its delta.
    EXPECT_EQ(entries_of(set), (Entries{{-1, false}, {-2, false}, {-4, true}, {1, true}, {3, true}}));
    EXPECT_EQ(set.num_negative(), 3u);
    EXPECT_EQ(set.num_positive(), 2u);
}

TEST(ShortTermRps, CutShortIsUnreadable) {
    BitWriter w;
    w.ue(2);
    w.ue(0);
    w.ue(0);
    w.flag(true);
    auto bytes = w.bytes();
    BitReader reader(bytes);
    // Two negatives are declared but only one is written, and with no padding byte the reader runs
    // out.
    EXPECT_FALSE(parse_st_ref_pic_set(reader, {}, 0, false, 4));
}

}  // namespace
}  // namespace corvantine::decoder
