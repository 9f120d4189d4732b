// The parameter sets of streams that x265 encoded (and of units written by hand
// into such a stream) read as ffmpeg's trace_headers reads them.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "decoder/fixtures.h"
#include "decoder/hevc/nal_unit.h"
#include "decoder/hevc/sets/parameter_set.h"

namespace corvantine::decoder {
namespace {

using test_support::Fixture;
using test_support::FixtureUnit;

// Names ffmpeg prints differently from H.265's syntax tables.
std::string ffmpeg_name(const std::string& name) {
    // Keys are our reader's element names and values are the names in ffmpeg's trace. Any other
    // name passes through unchanged.
    static const std::map<std::string, std::string> aliases{
        {"matrix_coeffs", "matrix_coefficients"},
        {"scaling_list_delta_coef", "scaling_list_delta_coeff"},
    };
    auto it = aliases.find(name);
    return it == aliases.end() ? name : it->second;
}

// Every element our reader traced appears, with the same value, in ffmpeg's
// trace of the unit, in the same order.
void expect_trace_within(const SyntaxTrace& ours, const FixtureUnit& unit, const std::string& where) {
    // ffmpeg's trace may hold elements ours lacks, so each of our entries is matched to the next
    // entry of the same name after the previous match. If ours is [a, c] and ffmpeg's is [a, b,
    // c], both match. If ours is [c, a], the a is not found, and the ASSERT ends this check.
    std::size_t at = 0;
    for (const auto& entry : ours.entries) {
        const std::string name = ffmpeg_name(entry.name);
        while (at < unit.elements.size() && unit.elements[at].first != name) ++at;
        ASSERT_LT(at, unit.elements.size()) << where << ": " << name << " not in ffmpeg's trace in this order";
        EXPECT_EQ(entry.value, unit.elements[at].second) << where << ": " << name;
        ++at;
    }
}

// The last value ffmpeg printed for an element (the highest sub-layer's for
// per-sub-layer elements).
std::optional<std::int64_t> traced(const FixtureUnit& unit, const std::string& name) {
    // Yields nullopt when the element was never printed. traced_id and the required-field checks
    // depend on the element being present.
    std::optional<std::int64_t> value;
    for (const auto& [n, v] : unit.elements)
        if (n == name) value = v;
    return value;
}

// A field pairs an element name with a getter that widens the set's value to int64 for comparison
// with the trace.
template <class Set>
using Field = std::pair<const char*, std::function<std::int64_t(const Set&)>>;

// #name stringizes the whole member expression, so a member function call keeps its parentheses.
#define FIELD(set, name) Field<set>{#name, [](const set& s) { return static_cast<std::int64_t>(s.name); }}

// Required SPS elements: each must appear in ffmpeg's trace, and its last traced value must equal
// the member.
const std::vector<Field<Sps>> sps_fields{
    FIELD(Sps, sps_max_sub_layers_minus1), FIELD(Sps, sps_temporal_id_nesting_flag),
    FIELD(Sps, general_profile_space), FIELD(Sps, general_tier_flag), FIELD(Sps, general_profile_idc),
    FIELD(Sps, general_level_idc), FIELD(Sps, sps_seq_parameter_set_id), FIELD(Sps, chroma_format_idc),
    FIELD(Sps, pic_width_in_luma_samples), FIELD(Sps, pic_height_in_luma_samples),
    FIELD(Sps, conformance_window_flag), FIELD(Sps, bit_depth_luma_minus8), FIELD(Sps, bit_depth_chroma_minus8),
    FIELD(Sps, log2_max_pic_order_cnt_lsb_minus4), FIELD(Sps, sps_sub_layer_ordering_info_present_flag),
    FIELD(Sps, sps_max_dec_pic_buffering_minus1), FIELD(Sps, sps_max_num_reorder_pics),
    FIELD(Sps, sps_max_latency_increase_plus1), FIELD(Sps, log2_min_luma_coding_block_size_minus3),
    FIELD(Sps, log2_diff_max_min_luma_coding_block_size), FIELD(Sps, log2_min_luma_transform_block_size_minus2),
    FIELD(Sps, log2_diff_max_min_luma_transform_block_size), FIELD(Sps, max_transform_hierarchy_depth_inter),
    FIELD(Sps, max_transform_hierarchy_depth_intra), FIELD(Sps, scaling_list_enabled_flag),
    FIELD(Sps, amp_enabled_flag), FIELD(Sps, sample_adaptive_offset_enabled_flag), FIELD(Sps, pcm_enabled_flag),
    FIELD(Sps, num_short_term_ref_pic_sets()), FIELD(Sps, long_term_ref_pics_present_flag),
    FIELD(Sps, sps_temporal_mvp_enabled_flag), FIELD(Sps, strong_intra_smoothing_enabled_flag),
    FIELD(Sps, vui_parameters_present_flag),
};

// Elements ffmpeg prints only when they are present; absent, ours keep their defaults.
const std::vector<std::pair<Field<Sps>, std::int64_t>> sps_optional_fields{
    {FIELD(Sps, separate_colour_plane_flag), 0},
    {FIELD(Sps, conf_win_left_offset), 0},
    {FIELD(Sps, conf_win_right_offset), 0},
    {FIELD(Sps, conf_win_top_offset), 0},
    {FIELD(Sps, conf_win_bottom_offset), 0},
    {FIELD(Sps, sps_scaling_list_data_present_flag), 0},
    {FIELD(Sps, pcm_sample_bit_depth_luma_minus1), 0},
    {FIELD(Sps, pcm_sample_bit_depth_chroma_minus1), 0},
    {FIELD(Sps, log2_min_pcm_luma_coding_block_size_minus3), 0},
    {FIELD(Sps, log2_diff_max_min_pcm_luma_coding_block_size), 0},
    {FIELD(Sps, pcm_loop_filter_disabled_flag), 0},
    {FIELD(Sps, num_long_term_ref_pics_sps), 0},
    {FIELD(Sps, video_signal_type_present_flag), 0},
    {FIELD(Sps, video_full_range_flag), 0},
    {FIELD(Sps, colour_description_present_flag), 0},
    {FIELD(Sps, colour_primaries), 2},
    {FIELD(Sps, transfer_characteristics), 2},
    {{"matrix_coefficients", [](const Sps& s) { return std::int64_t{s.matrix_coeffs}; }}, 2},
};

// Required PPS elements, compared only when read_pps succeeds, since a refused tool ends the
// reading before later members are set.
const std::vector<Field<Pps>> pps_fields{
    FIELD(Pps, pps_pic_parameter_set_id), FIELD(Pps, pps_seq_parameter_set_id),
    FIELD(Pps, output_flag_present_flag), FIELD(Pps, num_extra_slice_header_bits),
    FIELD(Pps, sign_data_hiding_enabled_flag), FIELD(Pps, cabac_init_present_flag),
    FIELD(Pps, num_ref_idx_l0_default_active_minus1), FIELD(Pps, num_ref_idx_l1_default_active_minus1),
    FIELD(Pps, init_qp_minus26), FIELD(Pps, constrained_intra_pred_flag), FIELD(Pps, transform_skip_enabled_flag),
    FIELD(Pps, cu_qp_delta_enabled_flag), FIELD(Pps, pps_cb_qp_offset), FIELD(Pps, pps_cr_qp_offset),
    FIELD(Pps, pps_slice_chroma_qp_offsets_present_flag), FIELD(Pps, weighted_pred_flag),
    FIELD(Pps, weighted_bipred_flag), FIELD(Pps, entropy_coding_sync_enabled_flag),
    FIELD(Pps, pps_loop_filter_across_slices_enabled_flag), FIELD(Pps, deblocking_filter_control_present_flag),
    FIELD(Pps, lists_modification_present_flag), FIELD(Pps, log2_parallel_merge_level_minus2),
    FIELD(Pps, slice_segment_header_extension_present_flag),
};

// PPS elements that H.265 codes only under an enabling flag. When ffmpeg printed none, each must
// read as 0.
const std::vector<std::pair<Field<Pps>, std::int64_t>> pps_optional_fields{
    {FIELD(Pps, diff_cu_qp_delta_depth), 0},
    {FIELD(Pps, deblocking_filter_override_enabled_flag), 0},
    {FIELD(Pps, pps_deblocking_filter_disabled_flag), 0},
    {FIELD(Pps, pps_beta_offset_div2), 0},
    {FIELD(Pps, pps_tc_offset_div2), 0},
};

#undef FIELD

// Required fields must be printed and must match the last traced value. Optional ones compare with
// the traced value or, if unprinted, with their listed default. For example, an SPS without a
// colour description must hold 2 for colour_primaries.
template <class Set>
void expect_fields(const Set& set, const FixtureUnit& unit, const std::vector<Field<Set>>& fields,
                   const std::vector<std::pair<Field<Set>, std::int64_t>>& optional, const std::string& where) {
    for (const auto& [name, get] : fields) {
        std::string traced_name = name;
        // Strips the parentheses that FIELD's stringizing kept, so the name matches ffmpeg's
        // element.
        if (traced_name == "num_short_term_ref_pic_sets()") traced_name = "num_short_term_ref_pic_sets";
        auto value = traced(unit, traced_name);
        // An ASSERT here returns from expect_fields only, and the calling test keeps running.
        ASSERT_TRUE(value) << where << ": ffmpeg printed no " << traced_name;
        EXPECT_EQ(get(set), *value) << where << ": " << traced_name;
    }
    for (const auto& [field, absent] : optional) {
        EXPECT_EQ(field.second(set), traced(unit, field.first).value_or(absent)) << where << ": " << field.first;
    }
}

// What the decoder makes of each fixture's units, by type and id; "ok" or the
// camera wording's text in parentheses.
using Outcomes = std::map<std::pair<int, std::uint32_t>, std::string>;

// Each fixture maps every SPS (33) and PPS (34) id it holds to an outcome. The hand-written
// fixture holds SPS ids 0–6 and PPS ids 0–5, and each expects ok or one refused tool.
const std::map<std::string, Outcomes> expected_outcomes{
    {"plain", {{{33, 0}, "ok"}, {{34, 0}, "ok"}}},
    {"camera_1080p", {{{33, 0}, "ok"}, {{34, 0}, "ok"}}},
    {"odd_size", {{{33, 0}, "ok"}, {{34, 0}, "ok"}}},
    {"small_ctu", {{{33, 0}, "ok"}, {{34, 0}, "ok"}}},
    {"reference_sets", {{{33, 0}, "ok"}, {{34, 0}, "ok"}}},
    {"temporal_layers", {{{33, 0}, "ok"}, {{34, 0}, "ok"}}},
    {"pps_tools", {{{33, 0}, "ok"}, {{34, 0}, "ok"}}},
    {"two_slices", {{{33, 0}, "ok"}, {{34, 0}, "ok"}}},
    {"open_gop", {{{33, 0}, "ok"}, {{34, 0}, "ok"}}},
    {"no_deblock", {{{33, 0}, "ok"}, {{34, 0}, "ok"}}},
    {"scaling_lists", {{{33, 0}, "tools: scaling lists"}, {{34, 0}, "ok"}}},
    {"scaling_list_data", {{{33, 0}, "tools: scaling lists"}, {{34, 0}, "ok"}}},
    {"lossless", {{{33, 0}, "ok"}, {{34, 0}, "tools: lossless coding units"}}},
    {"ten_bit", {{{33, 0}, "bit-depth"}, {{34, 0}, "ok"}}},
    {"chroma_444", {{{33, 0}, "chroma"}, {{34, 0}, "ok"}}},
    {"full_range", {{{33, 0}, "full-range"}, {{34, 0}, "ok"}}},
    {"no_colour", {{{33, 0}, "colour"}, {{34, 0}, "ok"}}},
    {"hand_written",
     {{{33, 0}, "ok"},
      {{33, 1}, "tools: PCM"},
      {{33, 2}, "tools: PCM"},
      {{33, 3}, "tools: long-term reference pictures"},
      {{33, 4}, "ok"},
      {{33, 5}, "ok"},
      {{33, 6}, "tools: scaling lists"},
      {{34, 0}, "ok"},
      {{34, 1}, "tools: dependent slice segments"},
      {{34, 2}, "tools: tiles"},
      {{34, 3}, "tools: lossless coding units"},
      {{34, 4}, "tools: scaling lists"},
      {{34, 5}, "ok"}}},
};

// An accepted set gives "ok". A camera message that starts with the lead-in is cut to the text
// inside its parentheses, so a lead-in followed by "bit-depth)" yields "bit-depth". Any other
// message is returned whole.
std::string outcome_text(const DecodeResult<ParameterSet>& result) {
    if (result) return "ok";
    const std::string text = describe_for_camera(result.error());
    const std::string lead = "the stream is not one a Corvantine Camera sends (";
    // rfind at position 0 only tests whether lead is a prefix.
    if (text.rfind(lead, 0) != 0) return text;
    return text.substr(lead.size(), text.size() - lead.size() - 1);
}

std::uint32_t traced_id(const FixtureUnit& unit) {
    // Dereferences the optional unchecked, so the unit's trace must hold its id element. Any type
    // other than 33 is read as a PPS id.
    return static_cast<std::uint32_t>(
        *traced(unit, unit.type == 33 ? "sps_seq_parameter_set_id" : "pps_pic_parameter_set_id"));
}

TEST(ParameterSetFixtures, EveryFixtureHasItsOutcomes) {
    const auto names = test_support::fixture_names();
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        // Only the count is compared here. The keys are looked up with at() in
        // AcceptedAndRefusedAsExpected, which throws on a missing key.
        ASSERT_TRUE(expected_outcomes.count(name)) << "no expected outcomes for fixture " << name;
        Outcomes seen;
        for (const auto& unit : test_support::load_fixture(name).units)
            if (unit.type != 32) seen[{unit.type, traced_id(unit)}] = "";
        EXPECT_EQ(seen.size(), expected_outcomes.at(name).size()) << name;
    }
}

TEST(ParameterSetFixtures, ReadAsFfmpegReadsThem) {
    for (const auto& name : test_support::fixture_names()) {
        const Fixture fixture = test_support::load_fixture(name);
        for (const auto& unit : fixture.units) {
            SyntaxTrace trace;
            // The reader starts at the header and records every element it reads, so the header
            // elements also take part in the trace comparison.
            BitReader reader(unit.bytes, &trace);
            auto header = read_nal_header(reader);
            ASSERT_TRUE(header) << name;
            EXPECT_EQ(header->nal_unit_type, unit.type) << name;
            // Compares against optionals from the trace, so a missing element fails as unequal.
            EXPECT_EQ(header->nuh_layer_id, traced(unit, "nuh_layer_id")) << name;
            EXPECT_EQ(header->TemporalId + 1, traced(unit, "nuh_temporal_id_plus1")) << name;
            if (unit.type == 32) {
                // The decoder reads only a VPS's header, and ignores the unit.
                EXPECT_EQ(classify_nal_unit(*header), NalClass::ignored) << name;
                expect_trace_within(trace, unit, name + " VPS");
                continue;
            }
            EXPECT_EQ(classify_nal_unit(*header), NalClass::parameter_set) << name;
            const std::string where = name + " type " + std::to_string(unit.type) + " id " +
                                      std::to_string(traced_id(unit));
            if (unit.type == 33) {
                // read_sps continues from just after the header that read_nal_header consumed.
                auto sps = read_sps(reader);
                ASSERT_TRUE(sps) << where << ": " << sps.error().fmt();
                expect_fields(*sps, unit, sps_fields, sps_optional_fields, where);
                // Collects ffmpeg's compatibility flags in printed order, so index 1 is flag [1],
                // which is compared with general_profile_compatibility_flag_1.
                std::vector<std::int64_t> compatibility;
                for (const auto& [n, v] : unit.elements)
                    if (n == "general_profile_compatibility_flag") compatibility.push_back(v);
                ASSERT_GE(compatibility.size(), 2u) << where;
                EXPECT_EQ(sps->general_profile_compatibility_flag_1, compatibility[1] != 0) << where;
            } else {
                auto pps = read_pps(reader);
                // A refused tool stops the reading where it is met.
                if (pps) expect_fields(*pps, unit, pps_fields, pps_optional_fields, where);
            }
            // Also runs after a refused PPS, checking the elements read before the refusal.
            expect_trace_within(trace, unit, where);
        }
    }
}

TEST(ParameterSetFixtures, AcceptedAndRefusedAsExpected) {
    for (const auto& name : test_support::fixture_names()) {
        // Fixtures without expected outcomes are skipped here and reported by
        // EveryFixtureHasItsOutcomes.
        if (!expected_outcomes.count(name)) continue;
        const Fixture fixture = test_support::load_fixture(name);
        for (const auto& unit : fixture.units) {
            if (unit.type == 32) continue;
            const auto key = std::make_pair(unit.type, traced_id(unit));
            // subspan(2) skips the two-byte NAL header, because parse_parameter_set takes the unit
            // type as an argument instead.
            BitReader reader{std::span(unit.bytes).subspan(2)};
            // Passing true is the any_size setting that VisibleSizeIsThePictureEncoded turns off,
            // so only camera_1080p would pass the size check. The outcome is compared with
            // at(key), which throws if the table lacks this type and id.
            auto result = parse_parameter_set(static_cast<std::uint8_t>(unit.type), reader, true);
            EXPECT_EQ(outcome_text(result), expected_outcomes.at(name).at(key))
                << name << " type " << key.first << " id " << key.second;
        }
    }
}

TEST(ParameterSetFixtures, VisibleSizeIsThePictureEncoded) {
    for (const auto& name : test_support::fixture_names()) {
        const Fixture fixture = test_support::load_fixture(name);
        // Takes the second unit as the SPS, relying on the units coming as VPS then SPS, and the
        // ASSERT checks this.
        const auto& unit = fixture.units.at(1);
        ASSERT_EQ(unit.type, 33) << name;
        BitReader reader{std::span(unit.bytes).subspan(2)};
        auto sps = read_sps(reader);
        ASSERT_TRUE(sps) << name;
        EXPECT_EQ(sps->visible_width, fixture.width) << name;
        EXPECT_EQ(sps->visible_height, fixture.height) << name;
        EXPECT_TRUE(sps->window_at_top_left) << name;
        // Only the 1080p camera stream passes the size check without any_size.
        BitReader strict{std::span(unit.bytes).subspan(2)};
        auto checked = parse_parameter_set(33, strict, false);
        if (name == "camera_1080p") {
            EXPECT_TRUE(checked) << name;
        } else {
            ASSERT_FALSE(checked) << name;
            // A size refusal is compared as a DecodeError built from a StreamFault of kind size,
            // not from a message.
            EXPECT_EQ(checked.error(), DecodeError(StreamFault::of(StreamFaultKind::size))) << name;
        }
    }
}

// Three sets of one SPS: explicit, predicted from it, explicit with both signs.
TEST(ParameterSetFixtures, HandWrittenReferenceSets) {
    const Fixture fixture = test_support::load_fixture("hand_written");
    for (const auto& unit : fixture.units) {
        // Only SPS 5 is checked. The loop returns after it, so the FAIL below runs only when no
        // unit matched.
        if (unit.type != 33 || traced_id(unit) != 5) continue;
        BitReader reader{std::span(unit.bytes).subspan(2)};
        auto sps = read_sps(reader);
        ASSERT_TRUE(sps);
        ASSERT_EQ(sps->short_term_sets.size(), 3u);
        using E = RpsEntry;
        // Copies set i's used_entries() into a vector. Each expected entry pairs a POC delta with
        // a flag.
        auto entries = [&](std::size_t i) {
            auto used = sps->short_term_sets[i].used_entries();
            return std::vector<E>(used.begin(), used.end());
        };
        EXPECT_EQ(entries(0), (std::vector<E>{{-1, true}, {-3, true}}));
        EXPECT_EQ(entries(1), (std::vector<E>{{-1, true}, {-2, true}, {-4, true}}));
        EXPECT_EQ(entries(2), (std::vector<E>{{-2, true}, {-5, false}, {1, true}, {3, false}}));
        EXPECT_EQ(sps->short_term_sets[1].num_delta_pocs_of_ref, 0u);
        return;
    }
    FAIL() << "no SPS 5 in the hand-written fixture";
}

}  // namespace
}  // namespace corvantine::decoder
