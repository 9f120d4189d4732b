// Each HEVC fixture has what it is named for, as ffmpeg's trace_headers reads
// the stream: a fixture that lost its tool (an x265 option its preset
// overrides, a key picture interval that leaves no leading picture) would
// still decode alike on both sides and show nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixture_files.h"
#include "support/run_process.h"

namespace corvantine::decoder {
namespace {

// One NAL unit's syntax elements, as trace_headers prints them, indices cut.
struct Unit {
    // Index of the packet slot open when this unit's header was read, or empty for units traced
    // under Extradata; it indexes `pictures` only before `trace` erases empty packets, and nothing
    // reads it after that.
    std::optional<std::size_t> picture;  // its packet
    // Stays -1 until a nal_unit_type element is read, so a unit without one fails both is_slice
    // and is_irap.
    int type = -1;
    // Set from nuh_temporal_id_plus1 minus one; stays 0 if the element never appears.
    int temporal_id = 0;
    // Kept in trace order with repeats, since indexed elements share one name once `trace` cuts
    // the brackets.
    std::vector<std::pair<std::string, long long>> elements;

    // Returns the first occurrence only, which suits elements a unit carries once.
    std::optional<long long> get(const std::string& name) const {
        for (const auto& [n, v] : elements) {
            if (n == name) return v;
        }
        return std::nullopt;
    }
    // Returns every occurrence in order, for per-entry elements such as used_by_curr_pic_s0_flag
    // or luma_weight_l0_flag.
    std::vector<long long> all(const std::string& name) const {
        std::vector<long long> out;
        for (const auto& [n, v] : elements) {
            if (n == name) out.push_back(v);
        }
        return out;
    }
    // HEVC VCL NAL unit types are 0 to 31; these carry slice segments.
    bool is_slice() const { return type >= 0 && type < 32; }
    // HEVC IRAP types span 16 to 23, which covers the BLA, IDR and CRA key pictures.
    bool is_irap() const { return type >= 16 && type <= 23; }
};

struct Trace {
    std::vector<Unit> units;                 // every unit, the record's sets included
    // Copies of the units in `units`, filled only after all lines are parsed, so each copy holds
    // its complete element list.
    std::vector<std::vector<Unit>> pictures;  // the slice units of each packet, in decoding order

    // An element of the first unit of that type that has it.
    long long first(int type, const std::string& name) const {
        // Looks at every unit in stream order, so with several PPSs or SPSs the earliest one that
        // has the element decides.
        for (const Unit& u : units) {
            if (u.type != type) continue;
            if (auto v = u.get(name)) return *v;
        }
        // A non-fatal failure: the test goes on, and the -1 returned makes the caller's comparison
        // fail as well.
        ADD_FAILURE() << "no unit of type " << type << " has " << name;
        return -1;
    }
    // In HEVC, NAL unit type 33 is the SPS and 34 is the PPS.
    long long sps(const std::string& name) const { return first(33, name); }
    long long pps(const std::string& name) const { return first(34, name); }
    // Pointers into `pictures`; they stay valid only while this Trace lives and `pictures` is not
    // changed.
    std::vector<const Unit*> slices() const {
        std::vector<const Unit*> out;
        for (const auto& p : pictures) {
            for (const Unit& u : p) out.push_back(&u);
        }
        return out;
    }
};

// Runs ffmpeg over one raw HEVC file and rebuilds its NAL units and per-packet slices from the
// trace_headers log.
Trace trace(const std::string& path) {
    // The path goes in as $0, a separate argument, so it is never spliced into the command text;
    // stream copy to the null muxer runs the bitstream filter without decoding, and 2>&1 brings
    // ffmpeg's log from stderr into the captured output.
    const auto run = test::run_process({"/bin/sh", "-c",
                                        "/usr/bin/ffmpeg -hide_banner -nostdin -nostats -loglevel info -f hevc -i \"$0\" -c copy "
                                        "-bsf:v trace_headers -f null - 2>&1",
                                        path});
    // EXPECT rather than ASSERT, so whatever did get traced is still parsed and checked.
    EXPECT_EQ(run.exit_code, 0) << "ffmpeg failed on " << path;
    Trace t;
    std::optional<std::size_t> packet;  // the packet being traced, none in the record's sets
    for (const auto& line : test::split_lines(run.output)) {
        // Only trace_headers log lines count; the element text starts after the closing "] " of
        // that tag.
        const auto tag = line.find("[trace_headers @ ");
        if (tag == std::string::npos) continue;
        const auto close = line.find("] ", tag);
        if (close == std::string::npos) continue;
        const std::string text = line.substr(close + 2);
        // A Packet line opens a new slot, whose index is the size before emplace_back.
        if (text.rfind("Packet:", 0) == 0) {
            packet = t.pictures.size();
            t.pictures.emplace_back();
            continue;
        }
        // Units traced under Extradata belong to no packet, so their picture stays empty and they
        // never land in `pictures`.
        if (text.rfind("Extradata", 0) == 0) packet.reset();
        // "30          num_negative_pics          010 = 1"
        const auto equals = text.rfind(" = ");
        std::istringstream fields(text);
        long position = 0;
        std::string name;
        // Skips lines with no " = " or without a leading position and a name, such as the titles
        // that precede each header.
        if (equals == std::string::npos || !(fields >> position >> name)) continue;
        const long long value = std::stoll(text.substr(equals + 3));
        // Cuts the index, so used_by_curr_pic_s0_flag[0] and [1] become the same name and all()
        // gathers them.
        name = name.substr(0, name.find('['));
        // forbidden_zero_bit is the first element of every NAL unit header, so it starts a new
        // unit and tags it with the current packet.
        if (name == "forbidden_zero_bit") {
            t.units.emplace_back();
            t.units.back().picture = packet;
        }
        // Elements seen before any NAL header have no unit to go to and are dropped.
        if (t.units.empty()) continue;
        Unit& unit = t.units.back();
        unit.elements.emplace_back(name, value);
        if (name == "nal_unit_type") unit.type = static_cast<int>(value);
        if (name == "nuh_temporal_id_plus1") unit.temporal_id = static_cast<int>(value) - 1;
    }
    // Second pass, so each slice is copied only once all its elements are in place.
    for (const Unit& u : t.units) {
        if (u.is_slice() && u.picture) t.pictures[*u.picture].push_back(u);
    }
    // Drops packets with no slice, such as one holding only parameter sets, so every picture left
    // has a front() slice.
    std::erase_if(t.pictures, [](const auto& p) { return p.empty(); });
    EXPECT_FALSE(t.pictures.empty()) << "no picture traced in " << path;
    return t;
}

// HEVC slice_type values: 0 is B and 1 is P (2 is I).
constexpr long long kSliceB = 0, kSliceP = 1;

// References a P or B slice predicts from in list 0.
long long active_l0(const Trace& t, const Unit& slice) {
    // The slice's own override wins over the PPS default, both coded minus one; for example, a
    // coded 2 gives 3 references.
    if (auto v = slice.get("num_ref_idx_l0_active_minus1")) return *v + 1;
    return t.pps("num_ref_idx_l0_default_active_minus1") + 1;
}

// Entries of the slice's own reference set used by the picture.
long long used_references(const Unit& slice) {
    // Only a reference set coded explicitly in the slice header puts its used flags there; a set
    // chosen from the SPS or predicted from another set would make the count below too low, so
    // either one fails the test.
    if (slice.get("short_term_ref_pic_set_sps_flag").value_or(0) != 0 ||
        slice.get("inter_ref_pic_set_prediction_flag").value_or(0) != 0) {
        ADD_FAILURE() << "a reference set not coded in its slice header (the count here reads only those)";
    }
    // Adds the 0/1 flags of both lists; for example, s0 flags 1, 0, 1 and no s1 entries give 2.
    long long used = 0;
    for (const char* name : {"used_by_curr_pic_s0_flag", "used_by_curr_pic_s1_flag"}) {
        for (long long v : slice.all(name)) used += v;
    }
    return used;
}

// Largest list 0 length over all P and B slices, 0 if there are none.
long long most_active_l0(const Trace& t) {
    long long most = 0;
    for (const Unit* s : t.slices()) {
        // A slice without slice_type is taken as I (2) and skipped.
        const long long type = s->get("slice_type").value_or(2);
        if (type == kSliceP || type == kSliceB) most = std::max(most, active_l0(t, *s));
    }
    return most;
}

bool has_slice_type(const Trace& t, long long type) {
    // An absent slice_type is an empty optional, which compares unequal to any type.
    return std::ranges::any_of(t.slices(), [&](const Unit* s) { return s->get("slice_type") == type; });
}

int count_pictures(const Trace& t, const std::function<bool(const Unit&)>& first_slice_is) {
    // Judges each picture by its first slice only.
    return static_cast<int>(std::ranges::count_if(t.pictures, [&](const auto& p) { return first_slice_is(p.front()); }));
}

// Every picture has that many slices, each but the first at an address of its own.
void expect_slices_per_picture(const Trace& t, std::size_t count) {
    // Each picture's slice count must equal `count`, and its addresses must rise strictly.
    for (std::size_t i = 0; i < t.pictures.size(); ++i) {
        const auto& p = t.pictures[i];
        EXPECT_EQ(p.size(), count) << "picture " << i;
        std::vector<long long> addresses;
        // The first slice of a picture codes no slice_segment_address, so it counts as 0;
        // addresses 0 and 120 pass, while 0 and 0 fail the adjacent_find test.
        for (const Unit& s : p) addresses.push_back(s.get("slice_segment_address").value_or(0));
        EXPECT_TRUE(std::ranges::is_sorted(addresses) && std::ranges::adjacent_find(addresses) == addresses.end())
            << "picture " << i;
    }
}

void expect_visible_size(const Trace& t, long long width, long long height) {
    // 4:2:0: window offsets count in pairs of luma samples.
    const long long left = t.sps("conformance_window_flag") ? t.sps("conf_win_left_offset") : 0;
    const long long right = t.sps("conformance_window_flag") ? t.sps("conf_win_right_offset") : 0;
    const long long top = t.sps("conformance_window_flag") ? t.sps("conf_win_top_offset") : 0;
    const long long bottom = t.sps("conformance_window_flag") ? t.sps("conf_win_bottom_offset") : 0;
    EXPECT_EQ(t.sps("pic_width_in_luma_samples") - 2 * (left + right), width);
    EXPECT_EQ(t.sps("pic_height_in_luma_samples") - 2 * (top + bottom), height);
}

void expect_elements(const Trace& t, int type, const std::map<std::string, long long>& wanted) {
    // Each name is checked in the first unit of that type carrying it, and the name is attached to
    // any failure.
    for (const auto& [name, value] : wanted) EXPECT_EQ(t.first(type, name), value) << name;
}

struct FeatureCase {
    const char* name;
    // Picks which fixture folder the name is looked up in.
    bool decoding;  // the decoding streams' folder, else the decoder fixtures'
    // Runs its EXPECTs on the trace of the named stream.
    std::function<void(const Trace&)> check;
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const FeatureCase& f, std::ostream* out) { *out << f.name; }

class FixtureFeatures : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(FixtureFeatures, TheStreamHasWhatItIsNamedFor) {
    const FeatureCase& f = GetParam();
    // Both folders hold the stream under the case name with the .hevc extension.
    const std::string path =
        (f.decoding ? test_support::decoding_fixture(f.name) : test_support::decoder_fixture(f.name)) + ".hevc";
    f.check(trace(path));
}

// A P-only stream whose largest list 0 is exactly `count` and where some slice marks at least
// `count` entries of its own reference set as used.
auto references(long long count) {
    return [count](const Trace& t) {
        EXPECT_FALSE(has_slice_type(t, kSliceB));
        EXPECT_EQ(most_active_l0(t), count);
        long long most_used = 0;
        for (const Unit* s : t.slices()) most_used = std::max(most_used, used_references(*s));
        EXPECT_GE(most_used, count);
    };
}

// Every value a PPS of the stream gives the element.
std::vector<long long> pps_values(const Trace& t, const std::string& name) {
    std::vector<long long> out;
    for (const Unit& u : t.units) {
        if (u.type == 34) {
            for (long long v : u.all(name)) out.push_back(v);
        }
    }
    return out;
}

// PPSs that give the initial QP and the list 0 length values of their own, not only 0.
auto varied_pps(bool reordered) {
    return [reordered](const Trace& t) {
        EXPECT_EQ(has_slice_type(t, kSliceB), reordered);
        for (const char* name : {"init_qp_minus26", "num_ref_idx_l0_default_active_minus1"}) {
            const auto values = pps_values(t, name);
            EXPECT_TRUE(std::ranges::any_of(values, [](long long v) { return v != 0; })) << name;
        }
    };
}

// Coded height 1088, cropped by the conformance window to 1920x1080.
void camera_size(const Trace& t) {
    EXPECT_EQ(t.sps("pic_height_in_luma_samples"), 1088);
    expect_visible_size(t, 1920, 1080);
}

// Test names come from the case names, so each name must be a distinct valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureFeatures,
    ::testing::Values(
        // The baseline: none of the tools the other streams are named for.
        FeatureCase{"plain", false,
                [](const Trace& t) {
                    // One slice per picture, a single temporal layer, and scaling lists, sign
                    // hiding and weighted prediction all off.
                    expect_slices_per_picture(t, 1);
                    expect_elements(t, 33, {{"scaling_list_enabled_flag", 0}, {"sps_max_sub_layers_minus1", 0}});
                    expect_elements(t, 34, {{"sign_data_hiding_enabled_flag", 0}, {"weighted_pred_flag", 0}});
                }},
        FeatureCase{"camera_1080p", false, camera_size}, FeatureCase{"camera_1080p_stream", true, camera_size},
        FeatureCase{"odd_size", false, [](const Trace& t) { expect_visible_size(t, 90, 50); }},
        FeatureCase{"small_ctu", false,
                [](const Trace& t) {
                    // 16-pixel coding tree blocks, 8-pixel coding blocks and transforms, asymmetric partitions.
                    EXPECT_EQ(t.sps("log2_min_luma_coding_block_size_minus3"), 0);
                    // Minimum coding block 2^(0+3) = 8 and a difference of 1 give 16-pixel coding
                    // tree blocks.
                    EXPECT_EQ(t.sps("log2_diff_max_min_luma_coding_block_size"), 1);
                    // The largest transform is 2^(2 + this sum); a sum of 1 gives 8.
                    EXPECT_EQ(t.sps("log2_min_luma_transform_block_size_minus2") +
                                  t.sps("log2_diff_max_min_luma_transform_block_size"),
                              1);
                    EXPECT_EQ(t.sps("amp_enabled_flag"), 1);
                }},
        FeatureCase{"reference_sets", false,
                [](const Trace& t) {
                    EXPECT_TRUE(has_slice_type(t, kSliceB));
                    const auto slices = t.slices();
                    // Pictures that predict from both sides.
                    EXPECT_TRUE(std::ranges::any_of(slices, [](const Unit* s) {
                        // Some slice uses an entry before it (s0) and an entry after it (s1) in
                        // output order.
                        return std::ranges::count(s->all("used_by_curr_pic_s0_flag"), 1) > 0 &&
                               std::ranges::count(s->all("used_by_curr_pic_s1_flag"), 1) > 0;
                    }));
                    EXPECT_GE(most_active_l0(t), 2);
                }},
        FeatureCase{"temporal_layers", false,
                [](const Trace& t) {
                    // The SPS declares at least two sub-layers.
                    EXPECT_GE(t.sps("sps_max_sub_layers_minus1"), 1);
                    // Some picture sits above the base layer, and more than one sits in it.
                    EXPECT_GT(count_pictures(t, [](const Unit& s) { return s.temporal_id > 0; }), 0);
                    EXPECT_GT(count_pictures(t, [](const Unit& s) { return s.temporal_id == 0; }), 1);
                }},
        FeatureCase{"two_slices", false, [](const Trace& t) { expect_slices_per_picture(t, 2); }},
        FeatureCase{"four_slices", true, [](const Trace& t) { expect_slices_per_picture(t, 4); }},
        FeatureCase{"open_gop", false,
                [](const Trace& t) {
                    // A CRA after the first picture, with a leading picture that predicts from before it.
                    bool cra = false, rasl_after_cra = false;
                    // Starts at 1, so a CRA as the very first picture does not count; a RASL
                    // picture (type 8 or 9) counts only after a later CRA has been seen.
                    for (std::size_t i = 1; i < t.pictures.size(); ++i) {
                        const int type = t.pictures[i].front().type;
                        cra = cra || type == 21;
                        rasl_after_cra = rasl_after_cra || (cra && (type == 8 || type == 9));
                    }
                    EXPECT_TRUE(cra);
                    EXPECT_TRUE(rasl_after_cra);
                }},
        FeatureCase{"pps_tools", false,
                [](const Trace& t) {
                    expect_elements(t, 34, {{"entropy_coding_sync_enabled_flag", 1},
                                            {"constrained_intra_pred_flag", 1},
                                            {"transform_skip_enabled_flag", 1},
                                            {"cu_qp_delta_enabled_flag", 1},
                                            {"pps_cb_qp_offset", 3},
                                            {"pps_cr_qp_offset", -4},
                                            {"pps_tc_offset_div2", -2},
                                            {"pps_beta_offset_div2", 3},
                                            {"weighted_pred_flag", 1},
                                            {"weighted_bipred_flag", 1},
                                            {"sign_data_hiding_enabled_flag", 1}});
                    // A depth of at least 1 lets the QP change below the coding tree block size.
                    EXPECT_GE(t.pps("diff_cu_qp_delta_depth"), 1);
                    expect_elements(t, 33, {{"sample_adaptive_offset_enabled_flag", 0},
                                            {"strong_intra_smoothing_enabled_flag", 0},
                                            {"sps_temporal_mvp_enabled_flag", 0},
                                            {"aspect_ratio_idc", 255},
                                            {"sar_width", 5},
                                            {"sar_height", 3}});
                }},
        FeatureCase{"p_pps_tools", true,
                [](const Trace& t) {
                    // Same PPS tools as pps_tools, minus the deblocking offsets and bi-prediction
                    // weights, with P slices only.
                    EXPECT_FALSE(has_slice_type(t, kSliceB));
                    expect_elements(t, 34, {{"entropy_coding_sync_enabled_flag", 1},
                                            {"constrained_intra_pred_flag", 1},
                                            {"transform_skip_enabled_flag", 1},
                                            {"cu_qp_delta_enabled_flag", 1},
                                            {"pps_cb_qp_offset", 3},
                                            {"pps_cr_qp_offset", -4},
                                            {"weighted_pred_flag", 1},
                                            {"sign_data_hiding_enabled_flag", 1}});
                }},
        FeatureCase{"p_small_ctu_slices", true,
                [](const Trace& t) {
                    EXPECT_FALSE(has_slice_type(t, kSliceB));
                    // With amp and two slices, as in small_ctu, but P slices only.
                    EXPECT_EQ(t.sps("log2_diff_max_min_luma_coding_block_size"), 1);
                    EXPECT_EQ(t.sps("amp_enabled_flag"), 1);
                    expect_slices_per_picture(t, 2);
                }},
        FeatureCase{"qp_and_list_lengths", true, varied_pps(false)},
        FeatureCase{"qp_and_list_lengths_reordered", true, varied_pps(true)},
        FeatureCase{"no_deblock", false,
                [](const Trace& t) { EXPECT_EQ(t.pps("pps_deblocking_filter_disabled_flag"), 1); }},
        FeatureCase{"p_pictures", true,
                [](const Trace& t) {
                    EXPECT_FALSE(has_slice_type(t, kSliceB));
                    // At least three key pictures, and a list 0 of exactly three references.
                    EXPECT_EQ(most_active_l0(t), 3);
                    EXPECT_GE(count_pictures(t, [](const Unit& s) { return s.is_irap(); }), 3);
                    // Some picture keeps earlier pictures in its set without using them.
                    EXPECT_TRUE(std::ranges::any_of(t.slices(), [](const Unit* s) {
                        // A used flag of 0 marks an entry that is kept in the set for later
                        // pictures but not predicted from here.
                        return std::ranges::count(s->all("used_by_curr_pic_s0_flag"), 0) > 0;
                    }));
                }},
        FeatureCase{"idr_restart", true,
                [](const Trace& t) {
                    // Types 19 and 20 are IDR pictures and 21 is CRA; the stream must restart at
                    // IDRs only.
                    EXPECT_GE(count_pictures(t, [](const Unit& s) { return s.type == 19 || s.type == 20; }), 2);
                    EXPECT_EQ(count_pictures(t, [](const Unit& s) { return s.type == 21; }), 0);
                }},
        FeatureCase{"one_reference", true, references(1)}, FeatureCase{"two_references", true, references(2)},
        FeatureCase{"four_references", true, references(4)},
        FeatureCase{"sign_hiding", true, [](const Trace& t) { EXPECT_EQ(t.pps("sign_data_hiding_enabled_flag"), 1); }},
        FeatureCase{"weighted_prediction", true,
                [](const Trace& t) {
                    EXPECT_EQ(t.pps("weighted_pred_flag"), 1);
                    // Some picture carries a weight of its own, not only the table.
                    EXPECT_TRUE(std::ranges::any_of(t.slices(), [](const Unit* s) {
                        // Per-entry flags; any 1 means the slice header codes an explicit weight
                        // for that reference.
                        const auto luma = s->all("luma_weight_l0_flag"), chroma = s->all("chroma_weight_l0_flag");
                        return std::ranges::count(luma, 1) + std::ranges::count(chroma, 1) > 0;
                    }));
                }},
        FeatureCase{"short_poc_lsb", true,
                [](const Trace& t) {
                    // A coded 0 means 4 lsb bits, so the lsb wraps after 15.
                    EXPECT_EQ(t.sps("log2_max_pic_order_cnt_lsb_minus4"), 0);
                    // The lsb runs past 15 back to 0, with no key picture to restart it.
                    int wraps = 0;
                    // Starting at -1 means the first picture can never count as a wrap.
                    long long previous = -1;
                    for (std::size_t i = 0; i < t.pictures.size(); ++i) {
                        const Unit& s = t.pictures[i].front();
                        if (i > 0) {
                            // With no key picture after the first, every drop in the lsb comes
                            // from the wrap alone.
                            EXPECT_FALSE(s.is_irap()) << "picture " << i;
                        }
                        const long long lsb = s.get("slice_pic_order_cnt_lsb").value_or(0);
                        // For example, the run 14, 15, 0 counts one wrap, at 0.
                        if (lsb < previous) ++wraps;
                        previous = lsb;
                    }
                    EXPECT_GE(wraps, 2);
                }},
        FeatureCase{"cra_and_idr", true,
                [](const Trace& t) {
                    // The stream opens on an IDR and holds at least two CRA pictures.
                    const int first = t.pictures.front().front().type;
                    EXPECT_TRUE(first == 19 || first == 20) << first;
                    EXPECT_GE(count_pictures(t, [](const Unit& s) { return s.type == 21; }), 2);
                }},
        // Refused by the decoder; the device's own handling of them is tested apart.
        FeatureCase{"scaling_lists", false,
                [](const Trace& t) {
                    // Scaling lists enabled but with none coded in the SPS, so default lists apply
                    // unless a PPS brings its own.
                    expect_elements(t, 33, {{"scaling_list_enabled_flag", 1}, {"sps_scaling_list_data_present_flag", 0}});
                }},
        FeatureCase{"scaling_list_data", false,
                [](const Trace& t) {
                    // Scaling lists enabled with list data coded in the SPS itself.
                    expect_elements(t, 33, {{"scaling_list_enabled_flag", 1}, {"sps_scaling_list_data_present_flag", 1}});
                }}),
    [](const ::testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantine::decoder
