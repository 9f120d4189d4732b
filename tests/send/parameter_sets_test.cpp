// The HEVC parameter sets of the send side against x265's streams, ffmpeg's
// hevc_metadata and trace_headers, ffmpeg's decoder and our own decoder's readers.

#include <gtest/gtest.h>

#include <set>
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

decoder::Sps read_with_decoder(const Bytes& unit) {
    decoder::BitReader reader(std::span<const std::uint8_t>(unit).subspan(2));
    auto sps = decoder::read_sps(reader);
    EXPECT_TRUE(sps) << "our decoder cannot read the SPS";
    return sps ? *sps : decoder::Sps{};
}

Bytes annex_b_of(const std::vector<Bytes>& units, bool four_byte_codes = true) {
    Bytes out;
    for (const Bytes& unit : units) {
        if (four_byte_codes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// The stream with every SPS replaced.
Bytes with_sps(const Bytes& annex_b, const Bytes& sps) {
    Bytes out;
    for (const auto unit : send::split_annexb(annex_b)) {
        const Bytes bytes = send::nal_unit_type_of(unit) == 33 ? sps : Bytes(unit.begin(), unit.end());
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

const std::set<std::string> kColourElements = {"video_signal_type_present_flag", "video_format",
                                               "video_full_range_flag", "colour_description_present_flag",
                                               "colour_primaries", "transfer_characteristics",
                                               "matrix_coefficients", "rbsp_alignment_zero_bit"};

std::vector<std::pair<std::string, std::int64_t>> without_colour(
    std::vector<std::pair<std::string, std::int64_t>> elements) {
    std::erase_if(elements, [](const auto& e) { return kColourElements.count(e.first) > 0; });
    return elements;
}

std::int64_t element_value(const std::vector<std::pair<std::string, std::int64_t>>& elements, const std::string& name) {
    for (const auto& [n, v] : elements) {
        if (n == name) return v;
    }
    return -1;
}

struct X265Case {
    const char* label;
    std::vector<std::string> options;
    bool unchanged;
};

class X265Sets : public testing::TestWithParam<X265Case> {};

TEST_P(X265Sets, MarkedAsHevcMetadataMarksAndEveryOtherFieldKept) {
    const Bytes stream = x265_stream(GetParam().options);
    auto sets = send::find_parameter_sets(stream);
    ASSERT_TRUE(sets) << "x265 gave no parameter sets";
    const ParameterSets original = *sets;
    auto marked = send::mark_sps_bt709(std::move(*sets));
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(marked->vps, original.vps);
    EXPECT_EQ(marked->pps, original.pps);
    if (GetParam().unchanged) {
        EXPECT_EQ(marked->sps, original.sps) << "an SPS that says BT.709 already is kept";
    }

    // ffmpeg's own rewrite of the same SPS, byte for byte.
    const auto theirs = send::find_parameter_sets(hevc_metadata_bt709(stream));
    ASSERT_TRUE(theirs);
    EXPECT_EQ(marked->sps, theirs->sps);

    // trace_headers reads every field but the colour ones as before.
    const auto dir = send_scratch_dir();
    write_bytes(dir / "before.hevc", stream);
    write_bytes(dir / "after.hevc", with_sps(stream, marked->sps));
    const auto before = traced_first_sps(dir / "before.hevc");
    const auto after = traced_first_sps(dir / "after.hevc");
    ASSERT_FALSE(after.empty());
    const auto kept_after = without_colour(after), kept_before = without_colour(before);
    ASSERT_EQ(kept_after.size(), kept_before.size());
    for (std::size_t i = 0; i < kept_after.size(); ++i) {
        EXPECT_EQ(kept_after[i], kept_before[i]) << "element " << i;
    }
    EXPECT_EQ(element_value(after, "colour_primaries"), 1);
    EXPECT_EQ(element_value(after, "transfer_characteristics"), 1);
    EXPECT_EQ(element_value(after, "matrix_coefficients"), 1);
    EXPECT_EQ(element_value(after, "video_full_range_flag"), 0);

    // And our decoder's reader sees the same picture in BT.709 limited range.
    const decoder::Sps a = read_with_decoder(original.sps);
    const decoder::Sps b = read_with_decoder(marked->sps);
    EXPECT_TRUE(b.colour_is_bt709);
    EXPECT_FALSE(b.video_full_range_flag);
    EXPECT_EQ(b.pic_width_in_luma_samples, a.pic_width_in_luma_samples);
    EXPECT_EQ(b.visible_height, a.visible_height);
    EXPECT_EQ(b.bit_depth_luma_minus8, a.bit_depth_luma_minus8);
    EXPECT_EQ(b.num_short_term_ref_pic_sets(), a.num_short_term_ref_pic_sets());
}

TEST_P(X265Sets, RecordAndSamplesDecodeInFfmpegAsTheAnnexBStreamDoes) {
    // Without B pictures the samples' times are in decoding order too.
    std::vector<std::string> options = GetParam().options;
    options.insert(options.end(), {"--bframes", "0"});
    const Bytes stream = x265_stream(options, 5);
    auto sets = send::find_parameter_sets(stream);
    ASSERT_TRUE(sets);
    auto marked = send::mark_sps_bt709(std::move(*sets));
    ASSERT_TRUE(marked) << marked.error();
    auto record = send::build_hvcc(*marked);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->size(), 38 + marked->vps.size() + marked->sps.size() + marked->pps.size());

    // Our decoder reads the record back.
    auto contents = decoder::read_hvcc(*record);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->nal_length_size, 4);
    ASSERT_EQ(contents->units.size(), 3u);
    EXPECT_EQ(Bytes(contents->units[1].begin(), contents->units[1].end()), marked->sps);

    std::vector<MatroskaSample> samples;
    for (const Bytes& unit : access_units(stream)) {
        bool key = false;
        for (const auto nal : send::split_annexb(unit)) key = key || (send::nal_unit_type_of(nal) >= 16 && send::nal_unit_type_of(nal) <= 23);
        samples.push_back({send::annexb_to_length_prefixed(unit), key});
        ASSERT_FALSE(samples.back().data.empty());
    }
    ASSERT_EQ(samples.size(), 5u);
    const auto dir = send_scratch_dir();
    write_bytes(dir / "ours.mkv", matroska_file(*record, 128, 72, samples));
    write_bytes(dir / "x265.hevc", stream);
    const std::string pictures = ffmpeg_pictures(dir / "ours.mkv");
    constexpr std::size_t kPicture = 128 * 72 * 3 / 2;
    EXPECT_TRUE(pictures.size() == 5 * kPicture || pictures.size() == 10 * kPicture) << "5 pictures of 8 or 16 bits";
    EXPECT_TRUE(pictures == ffmpeg_pictures(dir / "x265.hevc")) << "the pictures differ";
    // ffmpeg reads the marked SPS out of our record.
    const auto traced = traced_first_sps(dir / "ours.mkv");
    EXPECT_EQ(element_value(traced, "colour_primaries"), 1);
    EXPECT_EQ(element_value(traced, "video_full_range_flag"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, X265Sets,
    testing::Values(
        X265Case{"no_colour", {}, false},
        X265Case{"bt601", {"--colorprim", "bt470bg", "--transfer", "smpte170m", "--colormatrix", "bt470bg"}, false},
        X265Case{"full_range_bt709",
                 {"--colorprim", "bt709", "--transfer", "bt709", "--colormatrix", "bt709", "--range", "full"},
                 false},
        X265Case{"video_format_only", {"--videoformat", "pal"}, false},
        X265Case{"bt709_pal", {"--videoformat", "pal", "--colorprim", "bt709", "--transfer", "bt709",
                               "--colormatrix", "bt709", "--range", "limited"}, true},
        X265Case{"ten_bit_sub_layers", {"--output-depth", "10", "--temporal-layers", "--bframes", "3"}, false},
        X265Case{"scaling_lists_sar", {"--scaling-list", "default", "--sar", "255", "--sar", "5:3"}, false}),
    [](const testing::TestParamInfo<X265Case>& info) { return std::string(info.param.label); });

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

TEST(RefDeltas, SortedNegativesNearestFirstThenPositives) {
    std::vector<std::int32_t> deltas = {3, -2, 1, 0, -1, -5};
    send::sort_ref_deltas(deltas);
    EXPECT_EQ(deltas, (std::vector<std::int32_t>{0, -1, -2, -5, 1, 3}));
}

}  // namespace
}  // namespace corvantine::test
