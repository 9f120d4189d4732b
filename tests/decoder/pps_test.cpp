/*
 * Builds PPS NAL units from PpsBits, changing one or two fields at a time, and reads them through
 * parse_parameter_set as type 34. Successful reads must give back the written fields. Tools the
 * decoder does not take come back as a StreamFault naming the tool. Values out of range and units
 * cut short all give the single message that the PPS could not be read.
 */
#include <gtest/gtest.h>

#include <functional>

#include "decoder/hevc/sets/parameter_set.h"
#include "decoder/unit_writers.h"

namespace corvantine::decoder {
namespace {

using test_support::PpsBits;

DecodeResult<ParameterSet> parse(const std::vector<std::uint8_t>& unit) {
    // subspan(2) drops the two-byte NAL header, and 34 is the PPS NAL type.
    BitReader reader{std::span(unit).subspan(2)};
    return parse_parameter_set(34, reader, false);
}

TEST(Pps, ReadsTheDecoderFields) {
    // -26, 3, -12, -6, 6 and 4 each sit at an end of a range the table below checks, and SPS id 15
    // is the highest that is read.
    PpsBits bits;
    bits.pps_id = 7;
    bits.sps_id = 15;
    bits.init_qp_minus26 = -26;
    bits.diff_cu_qp_delta_depth = 3;
    bits.cb_qp_offset = -12;
    bits.beta = -6;
    bits.tc = 6;
    bits.log2_parallel_merge_level_minus2 = 4;
    auto result = parse(bits.unit());
    ASSERT_TRUE(result) << result.error().fmt();
    const Pps& pps = *std::get<std::unique_ptr<Pps>>(*result);
    EXPECT_EQ(pps.pps_pic_parameter_set_id, 7u);
    EXPECT_EQ(pps.pps_seq_parameter_set_id, 15u);
    EXPECT_EQ(pps.init_qp_minus26, -26);
    EXPECT_EQ(pps.diff_cu_qp_delta_depth, 3u);
    EXPECT_EQ(pps.pps_cb_qp_offset, -12);
    EXPECT_EQ(pps.pps_beta_offset_div2, -6);
    EXPECT_EQ(pps.pps_tc_offset_div2, 6);
    EXPECT_EQ(pps.log2_parallel_merge_level_minus2, 4u);
    // Not set here, so these come out true from PpsBits's defaults.
    EXPECT_TRUE(pps.sign_data_hiding_enabled_flag);
    EXPECT_TRUE(pps.pps_loop_filter_across_slices_enabled_flag);
}

TEST(Pps, RefusalsAndBounds) {
    const DecodeError unreadable = DecodeError::message("the stream's PPS could not be read");
    struct Case {
        const char* what;
        std::function<void(PpsBits&)> change;
        std::optional<DecodeError> expected;
    };
    // When two problems apply, the one read first in PPS order wins: the lossless flag precedes
    // tiles, and the chroma QP offset precedes the tiles flag. Beta is only read when deblocking
    // is not disabled, so an out-of-range beta then passes.
    const Case cases[] = {
        {"dependent slices", [](PpsBits& p) { p.dependent_slices = true; },
         StreamFault::tools(StreamTool::dependent_slice_segments)},
        {"lossless", [](PpsBits& p) { p.transquant_bypass = true; },
         StreamFault::tools(StreamTool::lossless_coding_units)},
        {"tiles", [](PpsBits& p) { p.tiles = true; }, StreamFault::tools(StreamTool::tiles)},
        {"tiles and lossless", [](PpsBits& p) { p.tiles = true, p.transquant_bypass = true; },
         StreamFault::tools(StreamTool::lossless_coding_units)},
        {"scaling lists", [](PpsBits& p) { p.scaling_list = true; }, StreamFault::tools(StreamTool::scaling_lists)},
        // A refused tool wins over a bad value read after it.
        {"tiles before a bad offset", [](PpsBits& p) { p.tiles = true, p.beta = 7; },
         StreamFault::tools(StreamTool::tiles)},
        {"bad QP before tiles", [](PpsBits& p) { p.tiles = true, p.cb_qp_offset = 13; }, unreadable},
        {"PPS id 63", [](PpsBits& p) { p.pps_id = 63; }, {}},
        {"PPS id 64", [](PpsBits& p) { p.pps_id = 64; }, unreadable},
        {"SPS id 16", [](PpsBits& p) { p.sps_id = 16; }, unreadable},
        {"QP 25", [](PpsBits& p) { p.init_qp_minus26 = 25; }, {}},
        {"QP 26", [](PpsBits& p) { p.init_qp_minus26 = 26; }, unreadable},
        {"QP -27", [](PpsBits& p) { p.init_qp_minus26 = -27; }, unreadable},
        {"QP delta depth 4", [](PpsBits& p) { p.diff_cu_qp_delta_depth = 4; }, unreadable},
        {"chroma offset -13", [](PpsBits& p) { p.cb_qp_offset = -13; }, unreadable},
        {"beta 7", [](PpsBits& p) { p.beta = 7; }, unreadable},
        {"tc -7", [](PpsBits& p) { p.tc = -7; }, unreadable},
        {"beta 7 unread when filtering is off", [](PpsBits& p) { p.deblocking_disabled = true, p.beta = 7; }, {}},
        {"merge level 5", [](PpsBits& p) { p.log2_parallel_merge_level_minus2 = 5; }, unreadable},
        {"no deblocking control", [](PpsBits& p) { p.deblocking_control = false; }, {}},
    };
    for (const auto& c : cases) {
        // Each case starts from default bits.
        PpsBits bits;
        c.change(bits);
        auto result = parse(bits.unit());
        if (!c.expected) {
            EXPECT_TRUE(result) << c.what << ": " << result.error().fmt();
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.expected) << c.what << ": " << result.error().fmt();
        }
    }
}

TEST(Pps, CutShortIsUnreadable) {
    const auto unit = PpsBits{}.unit();
    // Every length from the bare two-byte header up to two bytes short of the whole unit must fail
    // with the same message.
    for (std::size_t size = 2; size + 1 < unit.size(); ++size) {
        const std::vector<std::uint8_t> cut(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(size));
        auto result = parse(cut);
        ASSERT_FALSE(result) << size;
        EXPECT_EQ(result.error(), DecodeError::message("the stream's PPS could not be read")) << size;
    }
}

TEST(ParameterSet, OtherTypesAreNotParameterSets) {
    // Type 32 with two 0xFF bytes is refused with a plain message rather than a stream fault.
    const std::vector<std::uint8_t> bytes{0xFF, 0xFF};
    BitReader reader(bytes);
    auto result = parse_parameter_set(32, reader, true);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().is_fault());
}

}  // namespace
}  // namespace corvantine::decoder
