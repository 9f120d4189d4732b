// Annex-B data from an encoder: the sets found must be units of the data, the
// samples must hold exactly its picture units, and a marked SPS must read in our
// decoder with the same fields as before but for the colour ones, which say
// BT.709 limited range; a second marking changes nothing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "decoder/hevc/bit_reader.h"
#include "decoder/hevc/sets/sps.h"
#include "plugin/send/encode/hevc/build_hvcc.h"
#include "plugin/send/encode/hevc/mark_sps_bt709.h"
#include "plugin/send/encode/hevc/parameter_sets.h"
#include "support/hevc_checks.h"

using corvantine::fuzz::require;
namespace send = corvantine::send;
namespace decoder = corvantine::decoder;

namespace {

// Skips the two-byte NAL header before reading the SPS body. It returns nothing when our decoder
// refuses the unit.
std::optional<decoder::Sps> read(const send::Bytes& unit) {
    decoder::BitReader reader(std::span<const std::uint8_t>(unit).subspan(2));
    auto sps = decoder::read_sps(reader);
    if (!sps) return std::nullopt;
    return *sps;
}

// Compares the fields that marking must leave unchanged. Reference picture sets are compared only
// by how many entries each one uses.
void same_but_colour(const decoder::Sps& a, const decoder::Sps& b) {
    require(a.sps_max_sub_layers_minus1 == b.sps_max_sub_layers_minus1);
    require(a.general_profile_idc == b.general_profile_idc && a.general_level_idc == b.general_level_idc);
    require(a.chroma_format_idc == b.chroma_format_idc);
    require(a.pic_width_in_luma_samples == b.pic_width_in_luma_samples);
    require(a.pic_height_in_luma_samples == b.pic_height_in_luma_samples);
    require(a.visible_width == b.visible_width && a.visible_height == b.visible_height);
    require(a.bit_depth_luma_minus8 == b.bit_depth_luma_minus8);
    require(a.log2_max_pic_order_cnt_lsb_minus4 == b.log2_max_pic_order_cnt_lsb_minus4);
    require(a.sps_max_dec_pic_buffering_minus1 == b.sps_max_dec_pic_buffering_minus1);
    require(a.num_short_term_ref_pic_sets() == b.num_short_term_ref_pic_sets());
    // Indexing b by a's count is in range because the line before requires equal counts.
    for (std::uint32_t i = 0; i < a.num_short_term_ref_pic_sets(); ++i) {
        require(a.short_term_sets[i].used_entries().size() == b.short_term_sets[i].used_entries().size());
    }
    require(a.long_term_ref_pics_present_flag == b.long_term_ref_pics_present_flag);
    require(a.sps_temporal_mvp_enabled_flag == b.sps_temporal_mvp_enabled_flag);
    require(a.strong_intra_smoothing_enabled_flag == b.strong_intra_smoothing_enabled_flag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    std::size_t picture_bytes = 0;
    std::size_t picture_units = 0;
    for (const auto unit : send::split_annexb(input)) {
        // A unit holds at least its two-byte header. Zero bytes at its end are left to the
        // following start code, so a unit never ends in one.
        require(unit.size() >= 2 && unit.back() != 0);
        require(unit.data() >= data && unit.data() + unit.size() <= data + size);
        const std::uint8_t type = send::nal_unit_type_of(unit);
        // Types 32 to 38 are the VPS, SPS, PPS and the other non-picture units of the HEVC
        // standard. Everything else counts as picture data.
        if (type < 32 || type > 38) {
            picture_bytes += unit.size();
            ++picture_units;
        }
    }
    // The length-prefixed form keeps only picture units, each behind a four-byte length. For
    // example, units of 10 and 6 bytes give 16 + 2 × 4 = 24.
    require(send::annexb_to_length_prefixed(input).size() == picture_bytes + 4 * picture_units);

    auto sets = send::find_parameter_sets(input);
    if (!sets) return 0;
    require(send::nal_unit_type_of(sets->vps) == 32 && send::nal_unit_type_of(sets->sps) == 33 &&
            send::nal_unit_type_of(sets->pps) == 34);
    // The SPS bytes are copied before the sets are moved into the marking, so the unmarked SPS can
    // still be read afterwards.
    const send::Bytes original = sets->sps;
    auto marked = send::mark_sps_bt709(std::move(*sets));
    if (!marked) {
        require(!marked.error().empty());
        return 0;
    }
    if (auto record = send::build_hvcc(*marked)) {
        // The record is 23 header bytes plus three arrays, each with 3 array-header bytes and one
        // 2-byte unit length: 23 + 3 × 5 = 38, plus the units themselves.
        require(record->size() == 38 + marked->vps.size() + marked->sps.size() + marked->pps.size());
    }
    const auto before = read(original);
    const auto after = read(marked->sps);
    // A marked SPS may read even when the original did not. The colour check below applies
    // whenever the marked one reads.
    if (before) {
        require(after.has_value());
        same_but_colour(*before, *after);
    }
    if (after) {
        require(after->colour_is_bt709 && !after->video_full_range_flag);
    }
    // Marking a marked SPS changes nothing.
    auto again = send::mark_sps_bt709(*marked);
    // The second marking is given a copy, so `marked` stays intact to compare against.
    require(again && again->sps == marked->sps);
    return 0;
}
