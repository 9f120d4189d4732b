#include "decoder/hevc/pic_params.h"

#include <cstddef>
#include <cstring>

#include "decoder/hevc/nal_unit.h"

namespace corvantine::decoder {

// The hardware reads these bytes as Windows lays them out.
static_assert(sizeof(DXVA_PicEntry_HEVC) == 1);
static_assert(sizeof(DXVA_PicParams_HEVC) == 232);
static_assert(sizeof(DXVA_Slice_HEVC_Short) == 10);
static_assert(sizeof(DXVA_Qmatrix_HEVC) == 1000);
static_assert(offsetof(DXVA_PicParams_HEVC, wFormatAndSequenceInfoFlags) == 4);
static_assert(offsetof(DXVA_PicParams_HEVC, CurrPic) == 6);
static_assert(offsetof(DXVA_PicParams_HEVC, sps_max_dec_pic_buffering_minus1) == 7);
static_assert(offsetof(DXVA_PicParams_HEVC, init_qp_minus26) == 18);
static_assert(offsetof(DXVA_PicParams_HEVC, ucNumDeltaPocsOfRefRpsIdx) == 19);
static_assert(offsetof(DXVA_PicParams_HEVC, wNumBitsForShortTermRPSInSlice) == 20);
static_assert(offsetof(DXVA_PicParams_HEVC, dwCodingParamToolFlags) == 24);
static_assert(offsetof(DXVA_PicParams_HEVC, dwCodingSettingPicturePropertyFlags) == 28);
static_assert(offsetof(DXVA_PicParams_HEVC, pps_cb_qp_offset) == 32);
static_assert(offsetof(DXVA_PicParams_HEVC, column_width_minus1) == 36);
static_assert(offsetof(DXVA_PicParams_HEVC, row_height_minus1) == 74);
static_assert(offsetof(DXVA_PicParams_HEVC, diff_cu_qp_delta_depth) == 116);
static_assert(offsetof(DXVA_PicParams_HEVC, CurrPicOrderCntVal) == 120);
static_assert(offsetof(DXVA_PicParams_HEVC, RefPicList) == 124);
static_assert(offsetof(DXVA_PicParams_HEVC, ReservedBits5) == 139);
static_assert(offsetof(DXVA_PicParams_HEVC, PicOrderCntValList) == 140);
static_assert(offsetof(DXVA_PicParams_HEVC, RefPicSetStCurrBefore) == 200);
static_assert(offsetof(DXVA_PicParams_HEVC, RefPicSetStCurrAfter) == 208);
static_assert(offsetof(DXVA_PicParams_HEVC, RefPicSetLtCurr) == 216);
static_assert(offsetof(DXVA_PicParams_HEVC, ReservedBits6) == 224);
static_assert(offsetof(DXVA_PicParams_HEVC, StatusReportFeedbackNumber) == 228);
static_assert(offsetof(DXVA_Slice_HEVC_Short, SliceBytesInBuffer) == 4);
static_assert(offsetof(DXVA_Slice_HEVC_Short, wBadSliceChopping) == 8);
static_assert(offsetof(DXVA_Qmatrix_HEVC, ucScalingListDCCoefSizeID2) == 992);

namespace {

constexpr UCHAR kNoEntry = 0xFF;

template <class T, class V>
T narrow(V value) {
    return static_cast<T>(value);
}

}  // namespace

DXVA_PicParams_HEVC fill_pic_params(const Sps& sps, const Pps& pps, const SliceHeader& first_slice,
                                    std::uint8_t nal_unit_type, std::int32_t pic_order_cnt_val, std::size_t slot,
                                    const ReferenceMapping& mapping, std::uint32_t status_number) {
    DXVA_PicParams_HEVC p;
    std::memset(&p, 0, sizeof p);
    const std::uint32_t min_cb_log2 = sps.log2_min_luma_coding_block_size_minus3 + 3;
    p.PicWidthInMinCbsY = narrow<USHORT>(sps.pic_width_in_luma_samples >> min_cb_log2);
    p.PicHeightInMinCbsY = narrow<USHORT>(sps.pic_height_in_luma_samples >> min_cb_log2);

    p.chroma_format_idc = narrow<USHORT>(sps.chroma_format_idc);
    p.separate_colour_plane_flag = 0;
    p.bit_depth_luma_minus8 = narrow<USHORT>(sps.bit_depth_luma_minus8);
    p.bit_depth_chroma_minus8 = narrow<USHORT>(sps.bit_depth_chroma_minus8);
    p.log2_max_pic_order_cnt_lsb_minus4 = narrow<USHORT>(sps.log2_max_pic_order_cnt_lsb_minus4);
    p.NoPicReorderingFlag = 0;
    p.NoBiPredFlag = 0;

    p.CurrPic.Index7Bits = narrow<UCHAR>(slot);
    p.CurrPic.AssociatedFlag = 0;

    p.sps_max_dec_pic_buffering_minus1 = narrow<UCHAR>(sps.sps_max_dec_pic_buffering_minus1);
    p.log2_min_luma_coding_block_size_minus3 = narrow<UCHAR>(sps.log2_min_luma_coding_block_size_minus3);
    p.log2_diff_max_min_luma_coding_block_size = narrow<UCHAR>(sps.log2_diff_max_min_luma_coding_block_size);
    p.log2_min_transform_block_size_minus2 = narrow<UCHAR>(sps.log2_min_luma_transform_block_size_minus2);
    p.log2_diff_max_min_transform_block_size = narrow<UCHAR>(sps.log2_diff_max_min_luma_transform_block_size);
    p.max_transform_hierarchy_depth_inter = narrow<UCHAR>(sps.max_transform_hierarchy_depth_inter);
    p.max_transform_hierarchy_depth_intra = narrow<UCHAR>(sps.max_transform_hierarchy_depth_intra);
    p.num_short_term_ref_pic_sets = narrow<UCHAR>(sps.num_short_term_ref_pic_sets());
    p.num_long_term_ref_pics_sps = 0;
    p.num_ref_idx_l0_default_active_minus1 = narrow<UCHAR>(pps.num_ref_idx_l0_default_active_minus1);
    p.num_ref_idx_l1_default_active_minus1 = narrow<UCHAR>(pps.num_ref_idx_l1_default_active_minus1);
    p.init_qp_minus26 = narrow<CHAR>(pps.init_qp_minus26);
    if (first_slice.rps_in_header) {
        p.ucNumDeltaPocsOfRefRpsIdx = narrow<UCHAR>(first_slice.num_delta_pocs_of_ref);
        p.wNumBitsForShortTermRPSInSlice = narrow<USHORT>(first_slice.rps_bits);
    }

    p.scaling_list_enabled_flag = sps.scaling_list_enabled_flag;
    p.amp_enabled_flag = sps.amp_enabled_flag;
    p.sample_adaptive_offset_enabled_flag = sps.sample_adaptive_offset_enabled_flag;
    p.pcm_enabled_flag = sps.pcm_enabled_flag;
    p.long_term_ref_pics_present_flag = sps.long_term_ref_pics_present_flag;
    p.sps_temporal_mvp_enabled_flag = sps.sps_temporal_mvp_enabled_flag;
    p.strong_intra_smoothing_enabled_flag = sps.strong_intra_smoothing_enabled_flag;
    p.output_flag_present_flag = pps.output_flag_present_flag;
    p.num_extra_slice_header_bits = narrow<UINT32>(pps.num_extra_slice_header_bits);
    p.sign_data_hiding_enabled_flag = pps.sign_data_hiding_enabled_flag;
    p.cabac_init_present_flag = pps.cabac_init_present_flag;

    p.constrained_intra_pred_flag = pps.constrained_intra_pred_flag;
    p.transform_skip_enabled_flag = pps.transform_skip_enabled_flag;
    p.cu_qp_delta_enabled_flag = pps.cu_qp_delta_enabled_flag;
    p.pps_slice_chroma_qp_offsets_present_flag = pps.pps_slice_chroma_qp_offsets_present_flag;
    p.weighted_pred_flag = pps.weighted_pred_flag;
    p.weighted_bipred_flag = pps.weighted_bipred_flag;
    p.transquant_bypass_enabled_flag = 0;
    p.tiles_enabled_flag = 0;
    p.entropy_coding_sync_enabled_flag = pps.entropy_coding_sync_enabled_flag;
    p.uniform_spacing_flag = 1;
    p.loop_filter_across_tiles_enabled_flag = 0;
    p.pps_loop_filter_across_slices_enabled_flag = pps.pps_loop_filter_across_slices_enabled_flag;
    p.deblocking_filter_override_enabled_flag = pps.deblocking_filter_override_enabled_flag;
    p.pps_deblocking_filter_disabled_flag = pps.pps_deblocking_filter_disabled_flag;
    p.lists_modification_present_flag = pps.lists_modification_present_flag;
    p.slice_segment_header_extension_present_flag = pps.slice_segment_header_extension_present_flag;
    p.IrapPicFlag = is_irap(nal_unit_type);
    p.IdrPicFlag = is_idr(nal_unit_type);
    p.IntraPicFlag = is_irap(nal_unit_type);

    p.pps_cb_qp_offset = narrow<CHAR>(pps.pps_cb_qp_offset);
    p.pps_cr_qp_offset = narrow<CHAR>(pps.pps_cr_qp_offset);
    p.diff_cu_qp_delta_depth = narrow<UCHAR>(pps.diff_cu_qp_delta_depth);
    p.pps_beta_offset_div2 = narrow<CHAR>(pps.pps_beta_offset_div2);
    p.pps_tc_offset_div2 = narrow<CHAR>(pps.pps_tc_offset_div2);
    p.log2_parallel_merge_level_minus2 = narrow<UCHAR>(pps.log2_parallel_merge_level_minus2);

    p.CurrPicOrderCntVal = pic_order_cnt_val;
    for (std::size_t i = 0; i < 15; ++i) {
        if (i < mapping.references.size()) {
            p.RefPicList[i].Index7Bits = narrow<UCHAR>(mapping.references[i].slot);
            p.RefPicList[i].AssociatedFlag = 0;
            p.PicOrderCntValList[i] = mapping.references[i].pic_order_cnt_val;
        } else {
            p.RefPicList[i].bPicEntry = kNoEntry;
            p.PicOrderCntValList[i] = 0;
        }
    }
    for (std::size_t i = 0; i < 8; ++i) {
        p.RefPicSetStCurrBefore[i] = i < mapping.st_curr_before.size() ? mapping.st_curr_before[i] : kNoEntry;
        p.RefPicSetStCurrAfter[i] = i < mapping.st_curr_after.size() ? mapping.st_curr_after[i] : kNoEntry;
        p.RefPicSetLtCurr[i] = kNoEntry;
    }
    p.StatusReportFeedbackNumber = status_number;
    return p;
}

}  // namespace corvantine::decoder
