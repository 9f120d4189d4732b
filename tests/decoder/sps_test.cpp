#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "decoder/hevc/sets/parameter_set.h"
#include "decoder/unit_writers.h"

namespace corvantine::decoder {
namespace {

using test_support::SpsBits;

DecodeResult<ParameterSet> parse(const std::vector<std::uint8_t>& unit, bool any_size) {
    BitReader reader{std::span(unit).subspan(2)};
    return parse_parameter_set(33, reader, any_size);
}

const Sps& sps_of(const DecodeResult<ParameterSet>& result) {
    return *std::get<std::unique_ptr<Sps>>(*result);
}

const DecodeError unreadable = DecodeError::message("the stream's SPS could not be read");
DecodeError fault(StreamFaultKind kind) { return StreamFault::of(kind); }
DecodeError tool(StreamTool t) { return StreamFault::tools(t); }

TEST(Sps, TheCameraStreamPassesInBothModes) {
    const auto unit = SpsBits{}.unit();
    for (bool any_size : {false, true}) {
        auto result = parse(unit, any_size);
        ASSERT_TRUE(result) << result.error().fmt();
        const Sps& sps = sps_of(result);
        EXPECT_EQ(sps.pic_width_in_luma_samples, 1920u);
        EXPECT_EQ(sps.pic_height_in_luma_samples, 1088u);
        EXPECT_EQ(sps.visible_width, 1920u);
        EXPECT_EQ(sps.visible_height, 1080u);
        EXPECT_TRUE(sps.window_at_top_left);
        EXPECT_TRUE(sps.colour_is_bt709);
    }
}

// One table of SPS variations; the first failing check wins.
TEST(Sps, ChecksInOrder) {
    struct Case {
        const char* what;
        std::function<void(SpsBits&)> change;
        bool any_size;
        std::optional<DecodeError> expected;  // none: accepted
    };
    const Case cases[] = {
        {"left offset", [](SpsBits& s) { s.left = 1; }, true, fault(StreamFaultKind::size)},
        {"top offset", [](SpsBits& s) { s.top = 2, s.bottom = 2; }, true, fault(StreamFaultKind::size)},
        {"720p with any size", [](SpsBits& s) { s.width = 1280, s.height = 720, s.window = false; }, true, {}},
        {"720p for the camera", [](SpsBits& s) { s.width = 1280, s.height = 720, s.window = false; }, false,
         fault(StreamFaultKind::size)},
        {"wider than a texture", [](SpsBits& s) { s.width = 16392, s.window = false; }, true,
         fault(StreamFaultKind::size)},
        {"texture-wide", [](SpsBits& s) { s.width = 16384, s.height = 16384, s.window = false; }, true, {}},
        {"taller than a texture", [](SpsBits& s) { s.height = 1u << 30, s.window = false; }, true,
         fault(StreamFaultKind::size)},
        {"10-bit", [](SpsBits& s) { s.bit_depth_luma_minus8 = s.bit_depth_chroma_minus8 = 2; }, true,
         fault(StreamFaultKind::bit_depth)},
        {"10-bit chroma only", [](SpsBits& s) { s.bit_depth_chroma_minus8 = 2; }, true,
         fault(StreamFaultKind::bit_depth)},
        {"10-bit full-range 4:2:2",
         [](SpsBits& s) { s.bit_depth_luma_minus8 = s.bit_depth_chroma_minus8 = 2, s.chroma_format_idc = 2,
                          s.full_range = true; },
         true, fault(StreamFaultKind::bit_depth)},
        {"4:4:4", [](SpsBits& s) { s.chroma_format_idc = 3, s.bottom = 8; }, true, fault(StreamFaultKind::chroma)},
        {"monochrome", [](SpsBits& s) { s.chroma_format_idc = 0, s.bottom = 8; }, true,
         fault(StreamFaultKind::chroma)},
        {"full range", [](SpsBits& s) { s.full_range = true; }, true, fault(StreamFaultKind::full_range)},
        {"full range without colour", [](SpsBits& s) { s.full_range = true, s.colour_description = false; }, true,
         fault(StreamFaultKind::full_range)},
        {"no VUI", [](SpsBits& s) { s.vui = false; }, true, fault(StreamFaultKind::colour)},
        {"no signal type", [](SpsBits& s) { s.signal_type = false; }, true, fault(StreamFaultKind::colour)},
        {"BT.601 matrix", [](SpsBits& s) { s.matrix = 6; }, true, fault(StreamFaultKind::colour)},
        {"PQ transfer", [](SpsBits& s) { s.transfer = 16; }, true, fault(StreamFaultKind::colour)},
        {"Main 10 compatible with Main", [](SpsBits& s) { s.profile_idc = 2; }, true, {}},
        {"Main 10 only", [](SpsBits& s) { s.profile_idc = 2, s.compatibility_flags = 0x20000000; }, true,
         fault(StreamFaultKind::profile)},
        {"range extensions", [](SpsBits& s) { s.profile_idc = 4, s.compatibility_flags = 0x08000000; }, true,
         fault(StreamFaultKind::profile)},
        {"scaling lists", [](SpsBits& s) { s.scaling_list = true; }, true, tool(StreamTool::scaling_lists)},
        {"scaling lists and PCM", [](SpsBits& s) { s.scaling_list = true, s.pcm = true; }, true,
         tool(StreamTool::scaling_lists)},
        {"PCM", [](SpsBits& s) { s.pcm = true; }, true, tool(StreamTool::pcm)},
        {"PCM and long-term pictures", [](SpsBits& s) { s.pcm = true, s.long_term_pics = 2; }, true,
         tool(StreamTool::pcm)},
        {"long-term pictures listed", [](SpsBits& s) { s.long_term_pics = 1; }, true,
         tool(StreamTool::long_term_reference_pictures)},
        {"long-term pictures present, none listed", [](SpsBits& s) { s.long_term_pics = 0; }, true, {}},
        {"colour fault before a tool", [](SpsBits& s) { s.vui = false, s.pcm = true; }, true,
         fault(StreamFaultKind::colour)},
        {"size fault before everything",
         [](SpsBits& s) { s.left = 2, s.bit_depth_luma_minus8 = 2, s.chroma_format_idc = 2, s.vui = false; },
         true, fault(StreamFaultKind::size)},
        {"sub-layers", [](SpsBits& s) { s.max_sub_layers_minus1 = 7; }, true, {}},
        {"16-bit POC lsb", [](SpsBits& s) { s.log2_max_poc_lsb_minus4 = 12; }, true, {}},
        {"17-bit POC lsb", [](SpsBits& s) { s.log2_max_poc_lsb_minus4 = 13; }, true, unreadable},
        {"bit depth 17", [](SpsBits& s) { s.bit_depth_luma_minus8 = 9; }, true, unreadable},
        {"16 reference pictures", [](SpsBits& s) { s.max_dec_pic_buffering_minus1 = 15; }, true, {}},
        {"17 reference pictures", [](SpsBits& s) { s.max_dec_pic_buffering_minus1 = 16; }, true, unreadable},
        {"SPS id 15", [](SpsBits& s) { s.sps_id = 15; }, true, {}},
        {"SPS id 16", [](SpsBits& s) { s.sps_id = 16; }, true, unreadable},
        {"chroma format 4", [](SpsBits& s) { s.chroma_format_idc = 4; }, true, unreadable},
        {"CTB over 64", [](SpsBits& s) { s.log2_min_cb_minus3 = 1, s.log2_diff_max_min_cb = 3; }, true, unreadable},
        {"zero width", [](SpsBits& s) { s.width = 0, s.window = false; }, true, unreadable},
        {"width off the coding block", [](SpsBits& s) { s.width = 1924, s.window = false; }, true, unreadable},
        {"height off a 16-sample block",
         [](SpsBits& s) { s.log2_min_cb_minus3 = 1, s.log2_diff_max_min_cb = 2, s.height = 1080, s.window = false; },
         true, unreadable},
        {"window wider than the picture", [](SpsBits& s) { s.right = 961; }, true, unreadable},
        {"window exactly the picture", [](SpsBits& s) { s.right = 960, s.bottom = 544; }, true,
         fault(StreamFaultKind::size)},
        // 2 x (left + right) would wrap in 32 bits.
        {"window that wraps", [](SpsBits& s) { s.right = 0x80000000u; }, true, unreadable},
        {"window offsets that wrap", [](SpsBits& s) { s.right = 4294967294u, s.left = 4; }, true, unreadable},
        {"65 short-term sets", [](SpsBits& s) { s.rps.assign(65, {{-1, true}}); }, true, unreadable},
        {"64 short-term sets", [](SpsBits& s) { s.rps.assign(64, {{-1, true}}); }, true, {}},
        {"set filling the picture buffer",
         [](SpsBits& s) { s.max_dec_pic_buffering_minus1 = 2, s.rps = {{{-1, true}, {1, true}}}; }, true, {}},
        {"set past the picture buffer",
         [](SpsBits& s) { s.max_dec_pic_buffering_minus1 = 1, s.rps = {{{-1, true}, {1, true}}}; }, true,
         unreadable},
        {"negatives past the picture buffer",
         [](SpsBits& s) { s.max_dec_pic_buffering_minus1 = 1, s.rps = {{{-1, true}, {-2, true}}}; }, true,
         unreadable},
        {"33 long-term pictures", [](SpsBits& s) { s.long_term_pics = 33; }, true, unreadable},
    };
    for (const auto& c : cases) {
        SpsBits bits;
        c.change(bits);
        auto result = parse(bits.unit(), c.any_size);
        if (!c.expected) {
            EXPECT_TRUE(result) << c.what << ": " << result.error().fmt();
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.expected) << c.what << ": " << result.error().fmt();
        }
    }
}

TEST(Sps, CutShortAnywhereIsUnreadable) {
    SpsBits bits;
    bits.rps = {{{-1, true}, {-3, false}, {2, true}}};
    bits.long_term_pics = 0;
    const auto unit = bits.unit();
    // The last bytes hold VUI bits that are never read and the trailing bits.
    for (std::size_t size = 2; size + 3 < unit.size(); ++size) {
        const std::vector<std::uint8_t> cut(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(size));
        auto result = parse(cut, true);
        ASSERT_FALSE(result) << size;
        EXPECT_EQ(result.error(), unreadable) << size;
    }
}

TEST(Sps, KeepsWhatTheDecoderNeeds) {
    SpsBits bits;
    bits.sps_id = 3;
    bits.max_dec_pic_buffering_minus1 = 5;
    bits.rps = {{{-1, true}, {-2, false}}, {{-1, true}, {1, true}, {4, false}}};
    bits.long_term_pics = 0;
    auto result = parse(bits.unit(), false);
    ASSERT_TRUE(result) << result.error().fmt();
    const Sps& sps = sps_of(result);
    EXPECT_EQ(sps.sps_seq_parameter_set_id, 3u);
    EXPECT_EQ(sps.sps_max_dec_pic_buffering_minus1, 5u);
    EXPECT_EQ(sps.log2_max_pic_order_cnt_lsb_minus4, 4u);
    EXPECT_EQ(sps.ctb_log2_size(), 6u);
    ASSERT_EQ(sps.num_short_term_ref_pic_sets(), 2u);
    EXPECT_EQ(sps.short_term_sets[0].num_negative(), 2u);
    EXPECT_EQ(sps.short_term_sets[1].num_negative(), 1u);
    EXPECT_EQ(sps.short_term_sets[1].num_positive(), 2u);
    EXPECT_EQ(sps.short_term_sets[1].entries[2], (RpsEntry{4, false}));
    EXPECT_TRUE(sps.long_term_ref_pics_present_flag);
    EXPECT_FALSE(sps.uses_long_term_pictures());
    EXPECT_TRUE(sps.sample_adaptive_offset_enabled_flag);
}

TEST(ParameterSetTable, StoresByIdAndKeepsItOnRefusal) {
    ParameterSetTable table;
    auto accept = [&](const std::vector<std::uint8_t>& unit, std::uint8_t type) {
        BitReader reader{std::span(unit).subspan(2)};
        return accept_parameter_set(table, type, reader, true);
    };
    SpsBits first;
    first.sps_id = 2;
    ASSERT_TRUE(accept(first.unit(), 33));
    ASSERT_TRUE(table.sps[2]);
    EXPECT_EQ(table.sps[2]->visible_height, 1080u);

    SpsBits refused = first;
    refused.height = 720;
    refused.pcm = true;
    auto result = accept(refused.unit(), 33);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), tool(StreamTool::pcm));
    ASSERT_TRUE(table.sps[2]);
    EXPECT_EQ(table.sps[2]->visible_height, 1080u);

    SpsBits replacement = first;
    replacement.height = 720;
    replacement.window = false;
    ASSERT_TRUE(accept(replacement.unit(), 33));
    EXPECT_EQ(table.sps[2]->visible_height, 720u);

    test_support::PpsBits pps;
    pps.pps_id = 63;
    pps.sps_id = 9;  // an SPS that need not exist yet
    ASSERT_TRUE(accept(pps.unit(), 34));
    ASSERT_TRUE(table.pps[63]);
    pps.tiles = true;
    ASSERT_FALSE(accept(pps.unit(), 34));
    EXPECT_EQ(table.pps[63]->pps_seq_parameter_set_id, 9u);
    for (std::size_t id = 0; id < 16; ++id) EXPECT_EQ(table.sps[id] != nullptr, id == 2) << id;
    for (std::size_t id = 0; id < 64; ++id) EXPECT_EQ(table.pps[id] != nullptr, id == 63) << id;
}

}  // namespace
}  // namespace corvantine::decoder
