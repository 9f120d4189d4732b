#pragma once
// A picture parameter set, read as far as the decoder needs it.

#include <cstdint>

#include "decoder/decode_error.h"
#include "decoder/hevc/bit_reader.h"

namespace corvantine::decoder {

struct Pps {
    std::uint32_t pps_pic_parameter_set_id = 0;
    std::uint32_t pps_seq_parameter_set_id = 0;
    bool output_flag_present_flag = false;
    std::uint32_t num_extra_slice_header_bits = 0;
    bool sign_data_hiding_enabled_flag = false;
    bool cabac_init_present_flag = false;
    std::uint32_t num_ref_idx_l0_default_active_minus1 = 0;
    std::uint32_t num_ref_idx_l1_default_active_minus1 = 0;
    std::int32_t init_qp_minus26 = 0;
    bool constrained_intra_pred_flag = false;
    bool transform_skip_enabled_flag = false;
    bool cu_qp_delta_enabled_flag = false;
    std::uint32_t diff_cu_qp_delta_depth = 0;  // 0 without cu_qp_delta_enabled_flag
    std::int32_t pps_cb_qp_offset = 0;
    std::int32_t pps_cr_qp_offset = 0;
    bool pps_slice_chroma_qp_offsets_present_flag = false;
    bool weighted_pred_flag = false;
    bool weighted_bipred_flag = false;
    bool entropy_coding_sync_enabled_flag = false;
    bool pps_loop_filter_across_slices_enabled_flag = false;
    bool deblocking_filter_control_present_flag = false;
    bool deblocking_filter_override_enabled_flag = false;
    bool pps_deblocking_filter_disabled_flag = false;
    std::int32_t pps_beta_offset_div2 = 0;
    std::int32_t pps_tc_offset_div2 = 0;
    bool lists_modification_present_flag = false;
    std::uint32_t log2_parallel_merge_level_minus2 = 0;
    bool slice_segment_header_extension_present_flag = false;
    // A stored PPS never has dependent slice segments, lossless coding units,
    // tiles or scaling lists: each is refused as soon as it is read.
};

// Reads a PPS whose reader stands just behind the NAL unit header; fails with
// "the stream's PPS could not be read" or the tools fault of a refused tool.
DecodeResult<Pps> read_pps(BitReader& reader);

}  // namespace corvantine::decoder
