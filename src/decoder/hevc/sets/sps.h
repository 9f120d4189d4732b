#pragma once
// A sequence parameter set, read as far as the decoder needs it.

#include <cstdint>
#include <optional>
#include <vector>

#include "decoder/decode_error.h"
#include "decoder/hevc/bit_reader.h"
#include "decoder/hevc/sets/short_term_rps.h"

namespace corvantine::decoder {

struct Sps {
    std::uint32_t sps_max_sub_layers_minus1 = 0;
    bool sps_temporal_id_nesting_flag = false;

    std::uint32_t general_profile_space = 0;
    bool general_tier_flag = false;
    std::uint32_t general_profile_idc = 0;
    bool general_profile_compatibility_flag_1 = false;  // general_profile_compatibility_flag[1]
    std::uint32_t general_level_idc = 0;

    std::uint32_t sps_seq_parameter_set_id = 0;
    std::uint32_t chroma_format_idc = 0;
    bool separate_colour_plane_flag = false;
    std::uint32_t pic_width_in_luma_samples = 0;  // the coded size
    std::uint32_t pic_height_in_luma_samples = 0;

    bool conformance_window_flag = false;
    std::uint32_t conf_win_left_offset = 0;
    std::uint32_t conf_win_right_offset = 0;
    std::uint32_t conf_win_top_offset = 0;
    std::uint32_t conf_win_bottom_offset = 0;
    std::uint32_t visible_width = 0;  // coded size less the conformance window
    std::uint32_t visible_height = 0;
    bool window_at_top_left = true;

    std::uint32_t bit_depth_luma_minus8 = 0;
    std::uint32_t bit_depth_chroma_minus8 = 0;
    std::uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;

    bool sps_sub_layer_ordering_info_present_flag = false;
    // The values of the highest sub-layer (the ones read last).
    std::uint32_t sps_max_dec_pic_buffering_minus1 = 0;
    std::uint32_t sps_max_num_reorder_pics = 0;
    std::uint32_t sps_max_latency_increase_plus1 = 0;

    std::uint32_t log2_min_luma_coding_block_size_minus3 = 0;
    std::uint32_t log2_diff_max_min_luma_coding_block_size = 0;
    std::uint32_t log2_min_luma_transform_block_size_minus2 = 0;
    std::uint32_t log2_diff_max_min_luma_transform_block_size = 0;
    std::uint32_t max_transform_hierarchy_depth_inter = 0;
    std::uint32_t max_transform_hierarchy_depth_intra = 0;

    bool scaling_list_enabled_flag = false;  // 0 in a stored SPS
    bool sps_scaling_list_data_present_flag = false;
    bool amp_enabled_flag = false;
    bool sample_adaptive_offset_enabled_flag = false;
    bool pcm_enabled_flag = false;  // 0 in a stored SPS
    std::uint32_t pcm_sample_bit_depth_luma_minus1 = 0;
    std::uint32_t pcm_sample_bit_depth_chroma_minus1 = 0;
    std::uint32_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
    std::uint32_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
    bool pcm_loop_filter_disabled_flag = false;

    // num_short_term_ref_pic_sets is short_term_sets.size().
    std::vector<ShortTermRps> short_term_sets;

    bool long_term_ref_pics_present_flag = false;
    std::uint32_t num_long_term_ref_pics_sps = 0;  // 0 in a stored SPS

    bool sps_temporal_mvp_enabled_flag = false;
    bool strong_intra_smoothing_enabled_flag = false;

    bool vui_parameters_present_flag = false;
    bool video_signal_type_present_flag = false;
    bool video_full_range_flag = false;  // absent counts as partial range
    bool colour_description_present_flag = false;
    std::uint32_t colour_primaries = 2;  // 2 = unspecified when absent
    std::uint32_t transfer_characteristics = 2;
    std::uint32_t matrix_coeffs = 2;
    bool colour_is_bt709 = false;

    std::uint32_t num_short_term_ref_pic_sets() const { return static_cast<std::uint32_t>(short_term_sets.size()); }
    std::uint32_t ctb_log2_size() const {
        return log2_min_luma_coding_block_size_minus3 + 3 + log2_diff_max_min_luma_coding_block_size;
    }
    // Long-term pictures listed in the SPS itself.
    bool uses_long_term_pictures() const { return long_term_ref_pics_present_flag && num_long_term_ref_pics_sps > 0; }
};

// Reads an SPS whose reader stands just behind the NAL unit header; fails with
// "the stream's SPS could not be read". The checks are separate.
DecodeResult<Sps> read_sps(BitReader& reader);
// The same into `sps`, whose storage it reuses.
DecodeResult<void> read_sps(BitReader& reader, Sps& sps);

// The first check that refuses the SPS, or none. Without any_size the visible
// size must be exactly 1920 x 1080.
std::optional<StreamFault> check_sps(const Sps& sps, bool any_size);

}  // namespace corvantine::decoder
