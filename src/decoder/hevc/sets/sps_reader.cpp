#include "decoder/hevc/sets/scaling_list.h"
#include "decoder/hevc/sets/sps.h"

namespace corvantine::decoder {
namespace {

// Each step returns false on a failed read or an exceeded bound.
class SpsReader {
public:
    SpsReader(BitReader& r, Sps& s) : r_(r), s_(s) {}

    bool read() {
        return header() && profile_tier_level() && picture_format() && conformance_window() && depths() &&
               ordering() && block_sizes() && scaling_lists() && pcm() && short_term_sets() && long_term() &&
               vui() && sizes_valid();
    }

private:
    bool flag(const char* name, bool& out) {
        auto v = r_.read_flag(name);
        if (v) out = *v;
        return v.has_value();
    }
    bool bits(const char* name, unsigned n, std::uint32_t& out) {
        auto v = r_.read_bits(name, n);
        if (v) out = *v;
        return v.has_value();
    }
    bool ue(const char* name, std::uint32_t& out) {
        auto v = r_.read_ue(name);
        if (v) out = *v;
        return v.has_value();
    }
    bool ue_max(const char* name, std::uint32_t max, std::uint32_t& out) {
        auto v = r_.read_ue_max(name, max);
        if (v) out = *v;
        return v.has_value();
    }

    bool header() {
        std::uint32_t vps_id = 0;
        return bits("sps_video_parameter_set_id", 4, vps_id) &&
               bits("sps_max_sub_layers_minus1", 3, s_.sps_max_sub_layers_minus1) &&
               flag("sps_temporal_id_nesting_flag", s_.sps_temporal_id_nesting_flag);
    }

    bool profile_tier_level() {
        if (!bits("general_profile_space", 2, s_.general_profile_space) ||
            !flag("general_tier_flag", s_.general_tier_flag) ||
            !bits("general_profile_idc", 5, s_.general_profile_idc))
            return false;
        for (unsigned j = 0; j < 32; ++j) {
            bool compatible = false;
            if (!flag("general_profile_compatibility_flag", compatible)) return false;
            if (j == 1) s_.general_profile_compatibility_flag_1 = compatible;
        }
        if (!r_.skip_bits(48) || !bits("general_level_idc", 8, s_.general_level_idc)) return false;
        const std::uint32_t sub_layers = s_.sps_max_sub_layers_minus1;
        bool profile_present[8] = {};
        bool level_present[8] = {};
        for (std::uint32_t i = 0; i < sub_layers; ++i) {
            if (!flag("sub_layer_profile_present_flag", profile_present[i]) ||
                !flag("sub_layer_level_present_flag", level_present[i]))
                return false;
        }
        if (sub_layers > 0 && !r_.skip_bits(2 * (8 - std::uint64_t{sub_layers}))) return false;
        for (std::uint32_t i = 0; i < sub_layers; ++i) {
            if (profile_present[i] && !r_.skip_bits(88)) return false;
            if (level_present[i] && !r_.skip_bits(8)) return false;
        }
        return true;
    }

    bool picture_format() {
        if (!ue_max("sps_seq_parameter_set_id", 15, s_.sps_seq_parameter_set_id) ||
            !ue_max("chroma_format_idc", 3, s_.chroma_format_idc))
            return false;
        if (s_.chroma_format_idc == 3 && !flag("separate_colour_plane_flag", s_.separate_colour_plane_flag))
            return false;
        return ue("pic_width_in_luma_samples", s_.pic_width_in_luma_samples) &&
               ue("pic_height_in_luma_samples", s_.pic_height_in_luma_samples);
    }

    bool conformance_window() {
        if (!flag("conformance_window_flag", s_.conformance_window_flag)) return false;
        if (s_.conformance_window_flag &&
            !(ue("conf_win_left_offset", s_.conf_win_left_offset) &&
              ue("conf_win_right_offset", s_.conf_win_right_offset) &&
              ue("conf_win_top_offset", s_.conf_win_top_offset) &&
              ue("conf_win_bottom_offset", s_.conf_win_bottom_offset)))
            return false;
        const std::uint64_t sub_width = (s_.chroma_format_idc == 1 || s_.chroma_format_idc == 2) ? 2 : 1;
        const std::uint64_t sub_height = s_.chroma_format_idc == 1 ? 2 : 1;
        // In 64 bits the sums and products cannot wrap; anything past 32 bits or below zero is refused.
        const std::uint64_t cut_x = sub_width * (std::uint64_t{s_.conf_win_left_offset} + s_.conf_win_right_offset);
        const std::uint64_t cut_y = sub_height * (std::uint64_t{s_.conf_win_top_offset} + s_.conf_win_bottom_offset);
        if (cut_x > UINT32_MAX || cut_y > UINT32_MAX) return false;
        if (cut_x > s_.pic_width_in_luma_samples || cut_y > s_.pic_height_in_luma_samples) return false;
        s_.visible_width = static_cast<std::uint32_t>(s_.pic_width_in_luma_samples - cut_x);
        s_.visible_height = static_cast<std::uint32_t>(s_.pic_height_in_luma_samples - cut_y);
        s_.window_at_top_left =
            !s_.conformance_window_flag || (s_.conf_win_left_offset == 0 && s_.conf_win_top_offset == 0);
        return true;
    }

    bool depths() {
        return ue_max("bit_depth_luma_minus8", 8, s_.bit_depth_luma_minus8) &&
               ue_max("bit_depth_chroma_minus8", 8, s_.bit_depth_chroma_minus8) &&
               ue_max("log2_max_pic_order_cnt_lsb_minus4", 12, s_.log2_max_pic_order_cnt_lsb_minus4);
    }

    bool ordering() {
        if (!flag("sps_sub_layer_ordering_info_present_flag", s_.sps_sub_layer_ordering_info_present_flag))
            return false;
        const std::uint32_t first = s_.sps_sub_layer_ordering_info_present_flag ? 0 : s_.sps_max_sub_layers_minus1;
        for (std::uint32_t i = first; i <= s_.sps_max_sub_layers_minus1; ++i) {
            if (!ue_max("sps_max_dec_pic_buffering_minus1", 15, s_.sps_max_dec_pic_buffering_minus1) ||
                !ue("sps_max_num_reorder_pics", s_.sps_max_num_reorder_pics) ||
                !ue("sps_max_latency_increase_plus1", s_.sps_max_latency_increase_plus1))
                return false;
        }
        return true;
    }

    bool block_sizes() {
        return ue_max("log2_min_luma_coding_block_size_minus3", 3, s_.log2_min_luma_coding_block_size_minus3) &&
               ue_max("log2_diff_max_min_luma_coding_block_size", 3 - s_.log2_min_luma_coding_block_size_minus3,
                      s_.log2_diff_max_min_luma_coding_block_size) &&
               ue_max("log2_min_luma_transform_block_size_minus2", 3, s_.log2_min_luma_transform_block_size_minus2) &&
               ue_max("log2_diff_max_min_luma_transform_block_size",
                      3 - s_.log2_min_luma_transform_block_size_minus2,
                      s_.log2_diff_max_min_luma_transform_block_size) &&
               ue_max("max_transform_hierarchy_depth_inter", 4, s_.max_transform_hierarchy_depth_inter) &&
               ue_max("max_transform_hierarchy_depth_intra", 4, s_.max_transform_hierarchy_depth_intra);
    }

    bool scaling_lists() {
        if (!flag("scaling_list_enabled_flag", s_.scaling_list_enabled_flag)) return false;
        if (!s_.scaling_list_enabled_flag) return true;
        if (!flag("sps_scaling_list_data_present_flag", s_.sps_scaling_list_data_present_flag)) return false;
        return !s_.sps_scaling_list_data_present_flag || parse_scaling_list_data(r_);
    }

    bool pcm() {
        if (!flag("amp_enabled_flag", s_.amp_enabled_flag) ||
            !flag("sample_adaptive_offset_enabled_flag", s_.sample_adaptive_offset_enabled_flag) ||
            !flag("pcm_enabled_flag", s_.pcm_enabled_flag))
            return false;
        if (!s_.pcm_enabled_flag) return true;
        return bits("pcm_sample_bit_depth_luma_minus1", 4, s_.pcm_sample_bit_depth_luma_minus1) &&
               bits("pcm_sample_bit_depth_chroma_minus1", 4, s_.pcm_sample_bit_depth_chroma_minus1) &&
               ue("log2_min_pcm_luma_coding_block_size_minus3", s_.log2_min_pcm_luma_coding_block_size_minus3) &&
               ue("log2_diff_max_min_pcm_luma_coding_block_size", s_.log2_diff_max_min_pcm_luma_coding_block_size) &&
               flag("pcm_loop_filter_disabled_flag", s_.pcm_loop_filter_disabled_flag);
    }

    bool short_term_sets() {
        std::uint32_t count = 0;
        if (!ue_max("num_short_term_ref_pic_sets", 64, count)) return false;
        s_.short_term_sets.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            auto set = parse_st_ref_pic_set(r_, s_.short_term_sets, i, false, s_.sps_max_dec_pic_buffering_minus1);
            if (!set) return false;
            s_.short_term_sets.push_back(*set);
        }
        return true;
    }

    bool long_term() {
        if (!flag("long_term_ref_pics_present_flag", s_.long_term_ref_pics_present_flag)) return false;
        if (!s_.long_term_ref_pics_present_flag) return true;
        if (!ue_max("num_long_term_ref_pics_sps", 32, s_.num_long_term_ref_pics_sps)) return false;
        const unsigned lsb_bits = s_.log2_max_pic_order_cnt_lsb_minus4 + 4;
        for (std::uint32_t i = 0; i < s_.num_long_term_ref_pics_sps; ++i) {
            std::uint32_t lsb = 0;
            bool used = false;
            if (!bits("lt_ref_pic_poc_lsb_sps", lsb_bits, lsb) || !flag("used_by_curr_pic_lt_sps_flag", used))
                return false;
        }
        return true;
    }

    bool vui() {
        if (!flag("sps_temporal_mvp_enabled_flag", s_.sps_temporal_mvp_enabled_flag) ||
            !flag("strong_intra_smoothing_enabled_flag", s_.strong_intra_smoothing_enabled_flag) ||
            !flag("vui_parameters_present_flag", s_.vui_parameters_present_flag))
            return false;
        if (s_.vui_parameters_present_flag) {
            bool aspect = false;
            if (!flag("aspect_ratio_info_present_flag", aspect)) return false;
            if (aspect) {
                std::uint32_t idc = 0, sar = 0;
                if (!bits("aspect_ratio_idc", 8, idc)) return false;
                if (idc == 255 && !(bits("sar_width", 16, sar) && bits("sar_height", 16, sar))) return false;
            }
            bool overscan = false, appropriate = false;
            if (!flag("overscan_info_present_flag", overscan)) return false;
            if (overscan && !flag("overscan_appropriate_flag", appropriate)) return false;
            if (!flag("video_signal_type_present_flag", s_.video_signal_type_present_flag)) return false;
            if (s_.video_signal_type_present_flag) {
                std::uint32_t format = 0;
                if (!bits("video_format", 3, format) || !flag("video_full_range_flag", s_.video_full_range_flag) ||
                    !flag("colour_description_present_flag", s_.colour_description_present_flag))
                    return false;
                if (s_.colour_description_present_flag &&
                    !(bits("colour_primaries", 8, s_.colour_primaries) &&
                      bits("transfer_characteristics", 8, s_.transfer_characteristics) &&
                      bits("matrix_coeffs", 8, s_.matrix_coeffs)))
                    return false;
            }
        }
        // The rest of the VUI and of the SPS is never read.
        s_.colour_is_bt709 = s_.colour_description_present_flag && s_.colour_primaries == 1 &&
                             s_.transfer_characteristics == 1 && s_.matrix_coeffs == 1;
        return true;
    }

    bool sizes_valid() const {
        const std::uint32_t min_cb = 1u << (s_.log2_min_luma_coding_block_size_minus3 + 3);
        return s_.pic_width_in_luma_samples != 0 && s_.pic_height_in_luma_samples != 0 &&
               s_.pic_width_in_luma_samples % min_cb == 0 && s_.pic_height_in_luma_samples % min_cb == 0;
    }

    BitReader& r_;
    Sps& s_;
};

}  // namespace

DecodeResult<void> read_sps(BitReader& reader, Sps& sps) {
    auto sets = std::move(sps.short_term_sets);
    sets.clear();
    sps = Sps{};
    sps.short_term_sets = std::move(sets);
    if (!SpsReader(reader, sps).read()) return fail_message("the stream's SPS could not be read");
    return Ok{};
}

DecodeResult<Sps> read_sps(BitReader& reader) {
    Sps sps;
    if (auto read = read_sps(reader, sps); !read) return fail(std::move(read).error());
    return sps;
}

}  // namespace corvantine::decoder
