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
#include "send/hevc_tools.h"

namespace corvantine::test {
namespace {

using send::ParameterSets;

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

}  // namespace
}  // namespace corvantine::test
