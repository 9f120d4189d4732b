// Picture order counts, current reference sets and the slice header's set bits of
// real x265 streams, checked against what x265 and ffmpeg say about them.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "decoder/hevc/hevc_stream.h"
#include "decoder/hevc/nal_unit.h"
#include "decoder/hevc/prepared_picture.h"
#include "x265_peer.h"

namespace corvantine::decoder {
namespace {

using corvantine::test::AccessUnits;
using corvantine::test::Bytes;
using corvantine::test::encode_with_x265;
using corvantine::test::group_access_units;
using corvantine::test::make_hvcc;
using corvantine::test::make_sample;
using corvantine::test::sample_type;
using corvantine::test::split_annex_b;
using corvantine::test::traced_slice_sets;
using corvantine::test::TracedSet;
using corvantine::test::X265Picture;
using corvantine::test::X265Stream;

// Gathers the POCs of the short-term references before and after the current picture; long-term
// entries are not included, so a set holding long-term current references would not match these
// POCs.
std::set<std::int32_t> current_references(const DXVA_PicParams_HEVC& p) {
    std::set<std::int32_t> pocs;
    for (const UCHAR* list : {p.RefPicSetStCurrBefore, p.RefPicSetStCurrAfter}) {
        // Each list holds up to 8 indexes into PicOrderCntValList and ends early at the first
        // 0xFF.
        for (int i = 0; i < 8 && list[i] != 0xFF; ++i) {
            pocs.insert(p.PicOrderCntValList[list[i]]);
        }
    }
    return pocs;
}

struct Scenario {
    const char* name;
    int width;
    int height;
    int frames;
    std::vector<std::string> options;
    bool reorders;  // decoded past the display-order refusal
    std::set<int> must_hold;  // NAL unit types the stream must show
    std::int32_t poc_above = 0;  // a POC the stream must pass, beyond its lsb range where it wraps
};

// Gives gtest the scenario's name in failure messages in place of a byte dump of the struct.
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class X265Pictures : public ::testing::TestWithParam<Scenario> {};

// Each scenario encodes with x265, regroups the units into samples, and decodes them one by one in
// decoding order, so encoded.pictures[i] and units.samples[i] must describe the same picture.
TEST_P(X265Pictures, OrderReferencesAndSetBitsMatchTheEncoder) {
    const Scenario& s = GetParam();
    const X265Stream encoded = encode_with_x265(s.width, s.height, s.frames, s.options);
    ASSERT_FALSE(encoded.annex_b.empty());
    ASSERT_EQ(encoded.pictures.size(), static_cast<std::size_t>(s.frames));
    const AccessUnits units = group_access_units(split_annex_b(encoded.annex_b));
    // Grouping must yield one sample per frame; otherwise every later comparison would pair a
    // picture with the wrong expectation.
    ASSERT_EQ(units.samples.size(), encoded.pictures.size());
    const std::vector<TracedSet> traced = traced_slice_sets(encoded.annex_b);

    auto stream = parse_config_record(make_hvcc(units.parameter_sets), true, std::nullopt);
    ASSERT_TRUE(stream) << stream.error().fmt();
    std::size_t slice_index = 0;
    std::set<int> seen_types;
    int exact_checks = 0;
    std::int32_t highest_poc = 0;
    for (std::size_t i = 0; i < units.samples.size(); ++i) {
        const Bytes sample = make_sample(units.samples[i]);
        SCOPED_TRACE("picture " + std::to_string(i) + " of type " + std::to_string(sample_type(units.samples[i])));
        std::optional<DecodeResult<PreparedPicture>> prepared;
        // Reordering scenarios take the two-step path: the slices are read, then the picture is
        // prepared from them.
        if (s.reorders) {
            auto slices = read_sample(*stream, sample);
            ASSERT_TRUE(slices) << slices.error().fmt();
            prepared.emplace(prepare_picture(*stream, *slices));
        } else {
            prepared.emplace(parse_sample(*stream, sample));
        }
        ASSERT_TRUE(*prepared) << prepared->error().fmt();
        const PreparedPicture& picture = **prepared;
        seen_types.insert(picture.nal_unit_type);
        // Tracks the largest POC so the wrap scenarios can prove POC kept rising past the lsb
        // range: with a 4-bit lsb, values repeat every 16, so exceeding 40 needs the msb to
        // advance at least twice.
        highest_poc = std::max(highest_poc, picture.pic_order_cnt_val());
        const X265Picture& expected = encoded.pictures[i];
        EXPECT_EQ(picture.pic_order_cnt_val(), expected.poc);
        // x265 lists the references its slices predict from; the set may mark more as used.
        const std::set<std::int32_t> current = current_references(picture.pic_params);
        for (const auto* list : {&expected.list0, &expected.list1}) {
            for (const auto poc : *list) {
                EXPECT_TRUE(current.count(poc)) << "x265 predicts from " << poc;
            }
        }

        // traced has one entry per slice segment header, and slice_index points at this picture's
        // first one; only that header's set is compared.
        ASSERT_LT(slice_index, traced.size());
        const TracedSet& set = traced[slice_index];
        // A set not coded in the header (traced as -1) is expected as 0 bits.
        EXPECT_EQ(picture.pic_params.wNumBitsForShortTermRPSInSlice, set.bits < 0 ? 0 : set.bits);
        if (set.explicit_set) {
            ++exact_checks;
            std::set<std::int32_t> used;
            // Deltas are relative to the picture's POC: at POC 8, deltas -1 and -3 give {7, 5},
            // which must equal the decoder's current references exactly.
            for (const auto delta : set.used_deltas) used.insert(expected.poc + delta);
            EXPECT_EQ(current, used);
        }
        // Skips all of this picture's slice segments, which keeps the index aligned when, as in
        // the four-slice scenario, a picture has several headers.
        slice_index += picture.slices.size();
        // The feedback number is expected to count pictures from 1 in decoding order.
        EXPECT_EQ(picture.pic_params.StatusReportFeedbackNumber, i + 1);
        finish_picture(picture, *stream);
    }
    // Every traced header must have been consumed, or the decoder saw fewer slice segments than
    // ffmpeg did.
    EXPECT_EQ(slice_index, traced.size());
    for (const int type : s.must_hold) {
        EXPECT_TRUE(seen_types.count(type)) << "no picture of NAL unit type " << type;
    }
    EXPECT_GT(highest_poc, s.poc_above);
    // At least half the frames, rounded up plus one when even (13 of 24), must get the exact
    // comparison, so the check cannot pass with almost no explicit sets.
    EXPECT_GT(exact_checks, s.frames / 2) << "pictures whose set ffmpeg showed in full";
}

// must_hold uses the HEVC NAL unit type numbers: 1 TRAIL_R, 0 TRAIL_N, 2 TSA_N, 19 and 20 IDR, 21
// CRA, 6 and 7 RADL, 8 RASL.
const Scenario kScenarios[] = {
    {"p_pictures", 64, 64, 24, {"--bframes", "0", "--keyint", "10", "--ref", "3"}, false, {1, 20, 21}},
    {"poc_wrap", 64, 64, 60, {"--bframes", "0", "--keyint", "200", "--log2-max-poc-lsb", "4", "--ref", "2"}, false, {1}, 40},
    {"slices", 64, 128, 12, {"--bframes", "0", "--slices", "4", "--ctu", "16", "--ref", "2"}, false, {1}},
    {"repeated_headers", 64, 64, 16, {"--bframes", "0", "--keyint", "5", "--repeat-headers"}, false, {1, 20}},
    {"cra_with_rasl", 64, 64, 40, {"--bframes", "3", "--keyint", "12", "--open-gop", "--ref", "3"}, true, {21, 8}},
    {"idr_with_radl",
     64,
     64,
     40,
     {"--bframes", "2", "--b-adapt", "0", "--keyint", "16", "--min-keyint", "16", "--no-open-gop", "--radl", "2"},
     true,
     {19, 7, 6}},
    {"b_pyramid_wrap", 64, 64, 40, {"--bframes", "4", "--b-pyramid", "--log2-max-poc-lsb", "5", "--keyint", "200"},
     true, {0, 1}, 32},
    // Sub-layer non-reference pictures of TemporalId 1 never become prevTid0Pic; a 16-value lsb makes that show.
    {"temporal_layers_wrap", 64, 64, 48, {"--bframes", "3", "--b-adapt", "0", "--temporal-layers", "--log2-max-poc-lsb",
     "4", "--keyint", "200"}, true, {1, 2}, 32},
};

// Each instance is named after its scenario, so the names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, X265Pictures, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantine::decoder
