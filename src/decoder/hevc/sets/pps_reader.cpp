#include "decoder/hevc/sets/pps.h"

namespace corvantine::decoder {
namespace {

// Why a PPS reading stopped: unreadable, or a refused tool met on the way.
struct Stop {
    std::optional<StreamTool> tool;
};

class PpsReader {
public:
    PpsReader(BitReader& r, Pps& p) : r_(r), p_(p) {}

    std::optional<Stop> read() {
        std::uint32_t bits3 = 0;
        bool refused = false;
        if (!ue_max("pps_pic_parameter_set_id", 63, p_.pps_pic_parameter_set_id) ||
            !ue_max("pps_seq_parameter_set_id", 15, p_.pps_seq_parameter_set_id) ||
            !flag("dependent_slice_segments_enabled_flag", refused))
            return Stop{};
        if (refused) return Stop{StreamTool::dependent_slice_segments};
        if (!flag("output_flag_present_flag", p_.output_flag_present_flag) ||
            !bits("num_extra_slice_header_bits", 3, bits3) ||
            !flag("sign_data_hiding_enabled_flag", p_.sign_data_hiding_enabled_flag) ||
            !flag("cabac_init_present_flag", p_.cabac_init_present_flag) ||
            !ue_max("num_ref_idx_l0_default_active_minus1", 14, p_.num_ref_idx_l0_default_active_minus1) ||
            !ue_max("num_ref_idx_l1_default_active_minus1", 14, p_.num_ref_idx_l1_default_active_minus1) ||
            !se("init_qp_minus26", -26, 25, p_.init_qp_minus26) ||
            !flag("constrained_intra_pred_flag", p_.constrained_intra_pred_flag) ||
            !flag("transform_skip_enabled_flag", p_.transform_skip_enabled_flag) ||
            !flag("cu_qp_delta_enabled_flag", p_.cu_qp_delta_enabled_flag))
            return Stop{};
        p_.num_extra_slice_header_bits = bits3;
        if (p_.cu_qp_delta_enabled_flag && !ue_max("diff_cu_qp_delta_depth", 3, p_.diff_cu_qp_delta_depth))
            return Stop{};
        if (!se("pps_cb_qp_offset", -12, 12, p_.pps_cb_qp_offset) ||
            !se("pps_cr_qp_offset", -12, 12, p_.pps_cr_qp_offset) ||
            !flag("pps_slice_chroma_qp_offsets_present_flag", p_.pps_slice_chroma_qp_offsets_present_flag) ||
            !flag("weighted_pred_flag", p_.weighted_pred_flag) ||
            !flag("weighted_bipred_flag", p_.weighted_bipred_flag) ||
            !flag("transquant_bypass_enabled_flag", refused))
            return Stop{};
        if (refused) return Stop{StreamTool::lossless_coding_units};
        if (!flag("tiles_enabled_flag", refused)) return Stop{};
        if (refused) return Stop{StreamTool::tiles};
        if (!flag("entropy_coding_sync_enabled_flag", p_.entropy_coding_sync_enabled_flag) ||
            !flag("pps_loop_filter_across_slices_enabled_flag", p_.pps_loop_filter_across_slices_enabled_flag) ||
            !flag("deblocking_filter_control_present_flag", p_.deblocking_filter_control_present_flag))
            return Stop{};
        if (p_.deblocking_filter_control_present_flag) {
            if (!flag("deblocking_filter_override_enabled_flag", p_.deblocking_filter_override_enabled_flag) ||
                !flag("pps_deblocking_filter_disabled_flag", p_.pps_deblocking_filter_disabled_flag))
                return Stop{};
            if (!p_.pps_deblocking_filter_disabled_flag &&
                !(se("pps_beta_offset_div2", -6, 6, p_.pps_beta_offset_div2) &&
                  se("pps_tc_offset_div2", -6, 6, p_.pps_tc_offset_div2)))
                return Stop{};
        }
        if (!flag("pps_scaling_list_data_present_flag", refused)) return Stop{};
        if (refused) return Stop{StreamTool::scaling_lists};
        if (!flag("lists_modification_present_flag", p_.lists_modification_present_flag) ||
            !ue_max("log2_parallel_merge_level_minus2", 4, p_.log2_parallel_merge_level_minus2) ||
            !flag("slice_segment_header_extension_present_flag", p_.slice_segment_header_extension_present_flag))
            return Stop{};
        // The PPS extension flags are never read.
        return std::nullopt;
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
    bool ue_max(const char* name, std::uint32_t max, std::uint32_t& out) {
        auto v = r_.read_ue_max(name, max);
        if (v) out = *v;
        return v.has_value();
    }
    bool se(const char* name, std::int32_t min, std::int32_t max, std::int32_t& out) {
        auto v = r_.read_se_range(name, min, max);
        if (v) out = *v;
        return v.has_value();
    }

    BitReader& r_;
    Pps& p_;
};

}  // namespace

DecodeResult<Pps> read_pps(BitReader& reader) {
    Pps pps;
    if (auto stop = PpsReader(reader, pps).read()) {
        if (stop->tool) return fail(DecodeError(StreamFault::tools(*stop->tool)));
        return fail_message("the stream's PPS could not be read");
    }
    return pps;
}

}  // namespace corvantine::decoder
