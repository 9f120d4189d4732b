/*
 * Assertions over decoded parameter sets, each aborting the process through require at the first
 * broken rule. check_table walks the SPS and PPS arrays, skips empty ids, and passes each stored
 * set to its accepted-set check; the SPS check runs check_reference_set over every short-term set.
 * The trace checks compare stored fields with traced, which scans the whole trace and keeps the
 * last match, so a name read twice is judged by its final value.
 */
#pragma once
// What must hold of any parameter set the decoder accepts, checked by the HEVC
// targets: the bounds its checks promise, reference sets in their order, and
// agreement with the values the bit reader traced while reading it.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "decoder/hevc/sets/parameter_set.h"
#include "decoder/hevc/syntax_trace.h"

namespace corvantine::fuzz {

// Aborts rather than returning, so a failed rule ends the run at once and no caller can carry on
// past it.
inline void require(bool holds) {
    if (!holds) std::abort();
}

// The value of the last trace entry of that name.
inline std::optional<std::int64_t> traced(const decoder::SyntaxTrace& trace, const char* name) {
    // Stays empty when no entry matches; comparing it with a stored field then fails, since an
    // empty optional never equals a value.
    std::optional<std::int64_t> value;
    for (const auto& entry : trace.entries)
        if (std::strcmp(entry.name, name) == 0) value = entry.value;
    return value;
}

// Negative deltas first, nearest first, then positive ones, nearest first; no
// zero, at most the pictures the SPS keeps.
inline void check_reference_set(const decoder::ShortTermRps& set, std::uint32_t max_dec_pic_buffering_minus1) {
    // Both caps apply: with max_dec_pic_buffering_minus1 of 4 a set holds at most 4 entries, and
    // 15 bounds it whatever the SPS says.
    require(set.count <= max_dec_pic_buffering_minus1 && set.count <= 15);
    const auto used = set.used_entries();
    const std::uint32_t negatives = set.num_negative();
    for (std::uint32_t i = 0; i < used.size(); ++i) {
        require(used[i].delta_poc != 0);
        // Entry i must be negative exactly when i lies below num_negative; with 2 negatives,
        // entries 0 and 1 are below zero and every later one above.
        require((used[i].delta_poc < 0) == (i < negatives));
        // Starts at 1 because the first negative has no predecessor; each later negative is
        // smaller, as in -1, -3, -4.
        if (i > 0 && i < negatives) require(used[i].delta_poc < used[i - 1].delta_poc);
        // Skips i equal to negatives, the first positive, whose predecessor is the last negative;
        // later positives grow, as in 1, 2, 5.
        if (i > negatives) require(used[i].delta_poc > used[i - 1].delta_poc);
    }
}

inline void check_accepted_sps(const decoder::Sps& sps, bool any_size) {
    require(sps.sps_seq_parameter_set_id <= 15);
    require(sps.chroma_format_idc == 1 && sps.bit_depth_luma_minus8 == 0 && sps.bit_depth_chroma_minus8 == 0);
    require(!sps.video_full_range_flag && sps.colour_is_bt709);
    require(sps.colour_primaries == 1 && sps.transfer_characteristics == 1 && sps.matrix_coeffs == 1);
    require(!sps.scaling_list_enabled_flag && !sps.pcm_enabled_flag && !sps.uses_long_term_pictures());
    require(sps.general_profile_idc == 1 || sps.general_profile_compatibility_flag_1);
    // The visible picture is the coded one less a window at its right and bottom, in chroma units.
    require(sps.visible_width > 0 && sps.visible_height > 0);
    require(sps.pic_width_in_luma_samples <= 16384 && sps.pic_height_in_luma_samples <= 16384);
    require(sps.window_at_top_left);
    if (sps.conformance_window_flag) {
        require(sps.conf_win_left_offset == 0 && sps.conf_win_top_offset == 0);
        // Offsets count chroma units, two luma samples each in 4:2:0, so 1080 visible rows with a
        // bottom offset of 4 need 1088 coded rows.
        require(std::uint64_t{sps.visible_width} + 2ull * sps.conf_win_right_offset == sps.pic_width_in_luma_samples);
        require(std::uint64_t{sps.visible_height} + 2ull * sps.conf_win_bottom_offset ==
                sps.pic_height_in_luma_samples);
    } else {
        require(sps.visible_width == sps.pic_width_in_luma_samples);
        require(sps.visible_height == sps.pic_height_in_luma_samples);
    }
    if (!any_size) require(sps.visible_width == 1920 && sps.visible_height == 1080);
    const std::uint32_t min_cb_log2 = sps.log2_min_luma_coding_block_size_minus3 + 3;
    // The field stores the size less 3, so a field value of 3 gives 64-sample blocks, the largest
    // allowed here.
    require(min_cb_log2 <= 6 && sps.ctb_log2_size() <= 6);
    // The coded size must be a whole number of minimum blocks: with min_cb_log2 of 3, 1088 passes
    // and 1084 fails.
    require(sps.pic_width_in_luma_samples % (1u << min_cb_log2) == 0);
    require(sps.pic_height_in_luma_samples % (1u << min_cb_log2) == 0);
    require(sps.log2_max_pic_order_cnt_lsb_minus4 <= 12);
    require(sps.sps_max_dec_pic_buffering_minus1 <= 15);
    require(sps.short_term_sets.size() <= 64);
    for (const auto& set : sps.short_term_sets) {
        check_reference_set(set, sps.sps_max_dec_pic_buffering_minus1);
        require(set.num_delta_pocs_of_ref == 0);
    }
}

inline void check_accepted_pps(const decoder::Pps& pps) {
    require(pps.pps_pic_parameter_set_id <= 63 && pps.pps_seq_parameter_set_id <= 15);
    require(pps.num_extra_slice_header_bits <= 7);
    require(pps.num_ref_idx_l0_default_active_minus1 <= 14 && pps.num_ref_idx_l1_default_active_minus1 <= 14);
    require(pps.init_qp_minus26 >= -26 && pps.init_qp_minus26 <= 25);
    require(pps.cu_qp_delta_enabled_flag || pps.diff_cu_qp_delta_depth == 0);
    require(pps.diff_cu_qp_delta_depth <= 3);
    require(pps.pps_cb_qp_offset >= -12 && pps.pps_cb_qp_offset <= 12);
    require(pps.pps_cr_qp_offset >= -12 && pps.pps_cr_qp_offset <= 12);
    require(pps.log2_parallel_merge_level_minus2 <= 4);
}

// The stored fields against what the bit reader delivered for them.
inline void check_sps_against_trace(const decoder::Sps& sps, const decoder::SyntaxTrace& trace) {
    require(traced(trace, "sps_seq_parameter_set_id") == sps.sps_seq_parameter_set_id);
    require(traced(trace, "pic_width_in_luma_samples") == sps.pic_width_in_luma_samples);
    require(traced(trace, "pic_height_in_luma_samples") == sps.pic_height_in_luma_samples);
    require(traced(trace, "log2_max_pic_order_cnt_lsb_minus4") == sps.log2_max_pic_order_cnt_lsb_minus4);
    require(traced(trace, "sps_max_dec_pic_buffering_minus1") == sps.sps_max_dec_pic_buffering_minus1);
    // Cast because the trace holds signed 64-bit values while size() is unsigned.
    require(traced(trace, "num_short_term_ref_pic_sets") == static_cast<std::int64_t>(sps.short_term_sets.size()));
    require(traced(trace, "log2_min_luma_coding_block_size_minus3") == sps.log2_min_luma_coding_block_size_minus3);
    // Window offsets appear in the bitstream only when the flag is set, so only then is there a
    // traced value to match.
    if (sps.conformance_window_flag) {
        require(traced(trace, "conf_win_right_offset") == sps.conf_win_right_offset);
        require(traced(trace, "conf_win_bottom_offset") == sps.conf_win_bottom_offset);
    }
}

inline void check_pps_against_trace(const decoder::Pps& pps, const decoder::SyntaxTrace& trace) {
    require(traced(trace, "pps_pic_parameter_set_id") == pps.pps_pic_parameter_set_id);
    require(traced(trace, "pps_seq_parameter_set_id") == pps.pps_seq_parameter_set_id);
    require(traced(trace, "num_extra_slice_header_bits") == pps.num_extra_slice_header_bits);
    require(traced(trace, "init_qp_minus26") == pps.init_qp_minus26);
    require(traced(trace, "output_flag_present_flag") == pps.output_flag_present_flag);
    require(traced(trace, "num_ref_idx_l0_default_active_minus1") == pps.num_ref_idx_l0_default_active_minus1);
}

// Every set in the table is sound and sits under its own id.
inline void check_table(const decoder::ParameterSetTable& table, bool any_size) {
    // The index is the id: a set stored under 3 must carry id 3 itself.
    for (std::size_t id = 0; id < table.sps.size(); ++id) {
        if (!table.sps[id]) continue;
        require(table.sps[id]->sps_seq_parameter_set_id == id);
        check_accepted_sps(*table.sps[id], any_size);
    }
    for (std::size_t id = 0; id < table.pps.size(); ++id) {
        if (!table.pps[id]) continue;
        require(table.pps[id]->pps_pic_parameter_set_id == id);
        check_accepted_pps(*table.pps[id]);
    }
}

inline std::size_t stored_sets(const decoder::ParameterSetTable& table) {
    std::size_t n = 0;
    // Each non-null pointer adds one through bool-to-integer conversion.
    for (const auto& sps : table.sps) n += sps != nullptr;
    for (const auto& pps : table.pps) n += pps != nullptr;
    return n;
}

}  // namespace corvantine::fuzz
