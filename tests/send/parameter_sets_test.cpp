// The HEVC parameter sets of the send side on hand-made units: the edge cases
// of splitting, marking and the record, read back by our own decoder's readers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/hevc/bit_reader.h"
#include "decoder/hevc/hvcc.h"
#include "decoder/hevc/sets/sps.h"
#include "plugin/send/encode/hevc/build_hvcc.h"
#include "plugin/send/encode/hevc/mark_sps_bt709.h"
#include "plugin/send/encode/hevc/parameter_sets.h"
#include "plugin/send/encode/hevc/sps_bits.h"
#include "send/hevc_tools.h"

namespace corvantine::test {
namespace {

using send::ParameterSets;
using Bytes = std::vector<std::uint8_t>;

Bytes annex_b_of(const std::vector<Bytes>& units, bool four_byte_codes = true) {
    Bytes out;
    for (const Bytes& unit : units) {
        if (four_byte_codes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Bits of a hand-made unit, written out with its NAL header and emulation prevention.
class UnitWriter {
public:
    void u(unsigned n, std::uint64_t value) {
        for (unsigned i = n; i-- > 0;) bits_.push_back(((value >> i) & 1) != 0);
    }
    void flag(bool value) { bits_.push_back(value); }
    void ue(std::uint64_t value) {
        unsigned length = 0;
        while (((value + 1) >> length) > 1) ++length;
        u(length, 0);
        u(length + 1, value + 1);
    }
    Bytes nal(std::uint8_t type) {
        std::vector<bool> bits = bits_;
        bits.push_back(true);
        while (bits.size() % 8) bits.push_back(false);
        Bytes out = {static_cast<std::uint8_t>(type << 1), 1};
        unsigned zeros = 0;
        for (std::size_t i = 0; i < bits.size(); i += 8) {
            std::uint8_t byte = 0;
            for (std::size_t j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>(byte << 1 | (bits[i + j] ? 1 : 0));
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<bool> bits_;
};

// A hand-made SPS whose tail after the VUI's colour fields is chosen: extension data
// of any bits follows sps_extension_4bits.
enum class Vui { absent, no_signal_type, signal_type_only, bt709 };

Bytes hand_sps(Vui vui, const std::vector<int>& extension_bits, unsigned bit_depth_minus8 = 0,
               unsigned video_format = 5) {
    UnitWriter w;
    w.u(4, 0);
    w.u(3, 0);
    w.flag(true);
    w.u(8, 0x01);  // Main
    w.u(32, 0x60000000);
    w.u(48, std::uint64_t{0x9} << 44);
    w.u(8, 93);
    w.ue(0);  // sps id
    w.ue(1);  // 4:2:0
    w.ue(64);
    w.ue(64);
    w.flag(false);
    w.ue(bit_depth_minus8);
    w.ue(bit_depth_minus8);
    w.ue(4);
    w.flag(false);
    w.ue(3);
    w.ue(0);
    w.ue(0);
    for (int v : {0, 2, 0, 3, 1, 1}) w.ue(static_cast<std::uint64_t>(v));
    w.flag(false);  // no scaling lists
    w.flag(false);
    w.flag(true);
    w.flag(false);  // no PCM
    w.ue(2);  // two reference sets, the second predicted
    w.ue(1);
    w.ue(0);
    w.ue(0);
    w.flag(true);
    w.flag(true);   // predicted
    w.flag(false);  // delta_rps_sign
    w.ue(0);        // deltaRps +1
    w.flag(true);
    w.flag(true);
    w.flag(false);  // no long-term pictures
    w.flag(true);
    w.flag(true);
    w.flag(vui != Vui::absent);
    if (vui != Vui::absent) {
        w.flag(false);
        w.flag(false);
        w.flag(vui != Vui::no_signal_type);
        if (vui != Vui::no_signal_type) {
            w.u(3, video_format);
            w.flag(false);
            w.flag(vui == Vui::bt709);
            if (vui == Vui::bt709) w.u(24, 0x010101);
        }
        w.u(7, 0);  // chroma location .. bitstream restriction
    }
    w.flag(true);  // sps_extension_present_flag
    w.u(4, 0);
    w.u(4, 1);  // sps_extension_4bits: extension data follows
    for (int bit : extension_bits) w.flag(bit != 0);
    return w.nal(33);
}

std::uint64_t rbsp_bits(const Bytes& unit) {
    auto rbsp = send::unescape_sps(unit);
    EXPECT_TRUE(rbsp);
    auto bits = send::SpsBits::over(*rbsp);
    return bits ? bits->end() : 0;
}

TEST(HandMadeSps, GrowsBy39Or29BitsAndKeepsItsExtensionBitForBit) {
    const std::vector<int> tail = {1, 0, 1, 1, 0, 0, 1, 0, 1};
    for (const auto& [vui, growth] : {std::pair{Vui::absent, 39}, std::pair{Vui::no_signal_type, 29},
                                      std::pair{Vui::signal_type_only, 0}}) {
        auto marked = send::mark_sps_bt709({{0x40, 0x01, 0x0c}, hand_sps(vui, tail), {0x44, 0x01, 0xc0}});
        ASSERT_TRUE(marked) << marked.error();
        // What a writer of the BT.709 VUI writes, with the same tail.
        const Bytes expected = hand_sps(Vui::bt709, tail);
        if (vui != Vui::signal_type_only) {
            EXPECT_EQ(rbsp_bits(marked->sps), rbsp_bits(hand_sps(vui, tail)) + growth);
        }
        EXPECT_EQ(marked->sps, expected);
    }
}

TEST(HandMadeSps, NewZerosGetAnEmulationPreventionByte) {
    // A long run of zero bits behind the rewritten flag.
    const std::vector<int> tail = [] {
        std::vector<int> bits(40, 0);
        bits.push_back(1);
        return bits;
    }();
    auto marked = send::mark_sps_bt709({{0x40, 0x01, 0x0c}, hand_sps(Vui::absent, tail), {0x44, 0x01, 0xc0}});
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(marked->sps, hand_sps(Vui::bt709, tail));
    bool escaped = false;
    for (std::size_t i = 2; i + 3 < marked->sps.size(); ++i) {
        if (marked->sps[i] == 0 && marked->sps[i + 1] == 0) {
            EXPECT_EQ(marked->sps[i + 2], 3) << "unescaped 00 00 at " << i;
            escaped = escaped || marked->sps[i + 2] == 3;
        }
    }
    EXPECT_TRUE(escaped);
    EXPECT_TRUE(read_with_decoder(marked->sps).colour_is_bt709);
}

TEST(HandMadeSps, AlreadyBt709ComesBackUnchangedWhateverItsVideoFormat) {
    for (unsigned format : {0u, 2u, 5u}) {
        const Bytes sps = hand_sps(Vui::bt709, {1}, 0, format);
        auto marked = send::mark_sps_bt709({{0x40, 0x01}, sps, {0x44, 0x01}});
        ASSERT_TRUE(marked) << marked.error();
        EXPECT_EQ(marked->sps, sps);
    }
}

TEST(HandMadeSps, RecordCarriesTheBitDepthsAndRefusesWhatDoesNotFit) {
    ParameterSets sets{{0x40, 0x01, 0x0c}, hand_sps(Vui::bt709, {1}, 2), {0x44, 0x01, 0xc0}};
    auto record = send::build_hvcc(sets);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ((*record)[17], 0xFA);
    EXPECT_EQ((*record)[18], 0xFA);
    EXPECT_EQ((*record)[16], 0xFD);  // 4:2:0
    EXPECT_EQ((*record)[21], 0x0F);  // one temporal layer, nested, 4-byte lengths

    sets.sps = hand_sps(Vui::bt709, {1}, 8);
    EXPECT_EQ(send::build_hvcc(sets).error(), "the HEVC SPS bit depth does not fit hvcC");
    sets.sps = hand_sps(Vui::bt709, {1});
    sets.pps = {0x40, 0x01};
    EXPECT_EQ(send::build_hvcc(sets).error(), "missing HEVC parameter set of NAL unit type 34");
    sets.pps = Bytes(65536, 0x44);
    sets.pps[1] = 0x01;
    EXPECT_EQ(send::build_hvcc(sets).error(), "HEVC parameter set 34 is too long for hvcC");
}

TEST(SpsEscapes, RefusedAsTheirTextsSay) {
    struct Case {
        Bytes unit;
        const char* text;
    };
    const Case cases[] = {
        {{0x42, 0x01, 0x01, 0x00, 0x00, 0x03}, "invalid emulation prevention byte in the HEVC SPS"},
        {{0x42, 0x01, 0x01, 0x00, 0x00, 0x03, 0x07}, "invalid emulation prevention byte in the HEVC SPS"},
        {{0x42, 0x01, 0x01, 0x00, 0x00, 0x02}, "missing emulation prevention byte in the HEVC SPS"},
        {{0x40, 0x01, 0x01}, "not an HEVC SPS NAL unit"},
        {{0x42}, "not an HEVC SPS NAL unit"},
    };
    for (const Case& c : cases) {
        auto marked = send::mark_sps_bt709({{0x40, 0x01}, c.unit, {0x44, 0x01}});
        ASSERT_FALSE(marked);
        EXPECT_EQ(marked.error(), c.text);
    }
    EXPECT_EQ(send::mark_sps_bt709({{0x40, 0x01}, {0x42, 0x01, 0x01, 0x00}, {0x44, 0x01}}).error(),
              "the HEVC SPS has no RBSP stop bit");
    EXPECT_EQ(send::mark_sps_bt709({{0x40, 0x01}, {0x42, 0x01, 0x01, 0x80}, {0x44, 0x01}}).error(),
              "the HEVC SPS could not be read to its VUI colour description");
    // 00 00 03 01 unescapes to 00 00 01.
    EXPECT_EQ(*send::unescape_sps(Bytes{0x42, 0x01, 0x05, 0x00, 0x00, 0x03, 0x01, 0x80}), (Bytes{0x05, 0x00, 0x00, 0x01, 0x80}));
}

TEST(AnnexB, UnitsWithoutTheirZerosTheLastSetsAndOnlyPictureUnitsInSamples) {
    const Bytes vps = {0x40, 0x01, 0x0c}, sps1 = {0x42, 0x01, 0x01}, sps2 = {0x42, 0x01, 0x02},
                pps = {0x44, 0x01, 0xc1}, aud = {0x46, 0x01, 0x50}, slice = {0x26, 0x01, 0xaf, 0x09};
    Bytes data = annex_b_of({aud, vps, sps1, sps2, pps, slice});
    data.insert(data.end(), {0, 0, 0});
    const auto units = send::split_annexb(data);
    ASSERT_EQ(units.size(), 6u);
    EXPECT_EQ(Bytes(units[5].begin(), units[5].end()), slice) << "trailing zeros cut";
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), aud) << "the 4-byte start code's zero cut";

    const auto sets = send::find_parameter_sets(data);
    ASSERT_TRUE(sets);
    EXPECT_EQ(sets->sps, sps2) << "the second SPS is used";
    EXPECT_FALSE(send::find_parameter_sets(annex_b_of({vps, sps1, slice})));

    EXPECT_EQ(send::annexb_to_length_prefixed(data), (Bytes{0, 0, 0, 4, 0x26, 0x01, 0xaf, 0x09}));
    EXPECT_TRUE(send::annexb_to_length_prefixed(Bytes{0x26, 0x01, 0xaf}).empty()) << "no start code, no unit";
    EXPECT_EQ(send::annexb_to_length_prefixed(annex_b_of({{0x26}, slice}, false)),
              (Bytes{0, 0, 0, 4, 0x26, 0x01, 0xaf, 0x09}))
        << "a unit of one byte is left out";
}

// Reference sets at and past the largest deltas a stream may code: refused, never summed past 32 bits.
TEST(RefDeltas, SetsWithTheLargestDeltasReadAndLargerOnesAreRefused) {
    struct Case {
        const char* label;
        std::uint32_t delta_poc_s0_minus1;
        std::uint32_t abs_delta_rps_minus1;
        std::uint32_t negatives;
        bool read;
    };
    const Case cases[] = {
        {"largest", 32767, 32767, 1, true},
        {"delta_poc_too_large", 32768, 0, 1, false},
        {"delta_rps_too_large", 0, 32768, 1, false},
        {"huge_delta_rps", 0, 0xFFFFFFFE, 1, false},
        {"more_pictures_than_the_limit", 0, 0, 5, false},
    };
    for (const Case& c : cases) {
        UnitWriter w;
        w.ue(2);  // num_short_term_ref_pic_sets
        w.ue(c.negatives);
        w.ue(0);
        for (std::uint32_t i = 0; i < c.negatives; ++i) {
            w.ue(c.delta_poc_s0_minus1);
            w.flag(true);
        }
        w.flag(true);  // predicted from the first set
        w.flag(false);
        w.ue(c.abs_delta_rps_minus1);
        for (std::uint32_t i = 0; i <= c.negatives; ++i) w.flag(true);
        w.u(8, 0xA5);  // what follows the sets
        const auto rbsp = send::unescape_sps(w.nal(33));
        ASSERT_TRUE(rbsp) << c.label;
        auto bits = send::SpsBits::over(*rbsp);
        ASSERT_TRUE(bits) << c.label;
        EXPECT_EQ(bits->skip_st_ref_pic_set(4), c.read) << c.label;
        if (c.read) {
            EXPECT_EQ(bits->read_bits(8), 0xA5u) << c.label;
        }
    }
}

TEST(RefDeltas, SortedNegativesNearestFirstThenPositives) {
    std::vector<std::int32_t> deltas = {3, -2, 1, 0, -1, -5};
    send::sort_ref_deltas(deltas);
    EXPECT_EQ(deltas, (std::vector<std::int32_t>{0, -1, -2, -5, 1, 3}));
}

}  // namespace
}  // namespace corvantine::test
