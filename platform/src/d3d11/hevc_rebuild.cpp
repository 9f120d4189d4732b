// Rebuilding a conforming HEVC stream from what a DXVA submission carries.

#include "hevc_rebuild.h"

#include <algorithm>
#include <string>

#include "nal_unit_type.h"
#include "no_entry.h"
#include "rbsp.h"
#include "simulation.h"

namespace corvantine_platform::d3d11 {

namespace {

// Every sub-layer a stream may use, since the picture parameters do not say how many it has.
constexpr unsigned kSubLayersMinus1 = 6;

void start_unit(std::vector<std::uint8_t>& out, unsigned nal_unit_type, unsigned temporal_id_plus1 = 1) {
    out.insert(out.end(), {0, 0, 1, static_cast<std::uint8_t>(nal_unit_type << 1),
                           static_cast<std::uint8_t>(temporal_id_plus1)});
}

void finish_unit(RbspWriter& w, std::vector<std::uint8_t>& out) {
    w.align_with_stop_bit();
    escape(w.bytes(), out);
}

void profile_tier_level(RbspWriter& w) {
    w.u(2, 0);  // general_profile_space
    w.u(1, 0);  // general_tier_flag
    w.u(5, 1);  // Main
    w.u(32, 0x60000000);  // compatible with Main and Main 10
    w.u(4, 0b1001);  // progressive, not interlaced, not packed, frame only
    w.u(32, 0);
    w.u(12, 0);
    w.u(8, 186);  // level 6.2: no size or rate the layer refuses
    for (unsigned i = 0; i < kSubLayersMinus1; ++i) w.u(2, 0);  // no sub-layer profile or level
    for (unsigned i = kSubLayersMinus1; i < 8; ++i) w.u(2, 0);
}

const std::uint8_t* matrix_list(const DXVA_Qmatrix_HEVC& m, unsigned size_id, unsigned matrix_id) {
    switch (size_id) {
        case 0:
            return m.ucScalingLists0[matrix_id];
        case 1:
            return m.ucScalingLists1[matrix_id];
        case 2:
            return m.ucScalingLists2[matrix_id];
        default:
            return m.ucScalingLists3[matrix_id / 3];
    }
}

// The matrices as scaling_list_data: every list coded, in the diagonal order DXVA gives them.
void scaling_list_data(RbspWriter& w, const DXVA_Qmatrix_HEVC& m) {
    for (unsigned size_id = 0; size_id < 4; ++size_id) {
        for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
            w.flag(true);  // scaling_list_pred_mode_flag
            int next = 8;
            if (size_id > 1) {
                const int dc = size_id == 2 ? m.ucScalingListDCCoefSizeID2[matrix_id]
                                            : m.ucScalingListDCCoefSizeID3[matrix_id / 3];
                w.se(dc - 8);
                next = dc;
            }
            const std::uint8_t* list = matrix_list(m, size_id, matrix_id);
            const unsigned count = size_id == 0 ? 16 : 64;
            for (unsigned i = 0; i < count; ++i) {
                int delta = list[i] - next;
                if (delta > 127) delta -= 256;
                if (delta < -128) delta += 256;
                w.se(delta);
                next = list[i];
            }
        }
    }
}

unsigned ceil_log2(std::uint64_t n) {
    unsigned bits = 0;
    while ((std::uint64_t{1} << bits) < n) ++bits;
    return bits;
}

}  // namespace

unsigned ReferenceSet::used_count() const {
    unsigned n = 0;
    for (const auto& e : negatives) n += e.used;
    for (const auto& e : positives) n += e.used;
    return n;
}

std::optional<std::string> reference_set_of(const DXVA_PicParams_HEVC& p, ReferenceSet& set) {
    set = {};
    std::vector<INT> before, after;
    auto listed = [&](const UCHAR* list, const char* name, std::vector<INT>& pocs) -> std::optional<std::string> {
        for (std::size_t i = 0; i < 8; ++i) {
            const UCHAR index = list[i];
            if (index == kNoEntry) continue;
            if (index >= 15 || p.RefPicList[index].bPicEntry == kNoEntry) {
                return std::string(name) + "[" + std::to_string(i) + "] names entry " + std::to_string(index) +
                       " of RefPicList, which is empty";
            }
            pocs.push_back(p.PicOrderCntValList[index]);
        }
        return std::nullopt;
    };
    if (auto e = listed(p.RefPicSetStCurrBefore, "RefPicSetStCurrBefore", before)) return e;
    if (auto e = listed(p.RefPicSetStCurrAfter, "RefPicSetStCurrAfter", after)) return e;
    for (std::size_t i = 0; i < 15; ++i) {
        if (p.RefPicList[i].bPicEntry == kNoEntry) continue;
        const INT poc = p.PicOrderCntValList[i];
        const std::int64_t delta = std::int64_t{poc} - p.CurrPicOrderCntVal;
        if (delta == 0 || delta < -32768 || delta > 32768) {
            return "PicOrderCntValList[" + std::to_string(i) + "] is " + std::to_string(poc) +
                   ", no short-term reference of the picture at POC " + std::to_string(p.CurrPicOrderCntVal);
        }
        const bool in_before = std::count(before.begin(), before.end(), poc) > 0;
        const bool in_after = std::count(after.begin(), after.end(), poc) > 0;
        if ((in_before && delta > 0) || (in_after && delta < 0)) {
            return std::string(in_before ? "RefPicSetStCurrBefore" : "RefPicSetStCurrAfter") + " names RefPicList[" +
                   std::to_string(i) + "] at POC " + std::to_string(poc) + ", on the wrong side of the picture at POC " +
                   std::to_string(p.CurrPicOrderCntVal);
        }
        auto& side = delta < 0 ? set.negatives : set.positives;
        for (const auto& e : side) {
            if (e.delta == delta) return "PicOrderCntValList names POC " + std::to_string(poc) + " twice";
        }
        side.push_back({static_cast<std::int32_t>(delta), in_before || in_after});
    }
    std::sort(set.negatives.begin(), set.negatives.end(), [](auto a, auto b) { return a.delta > b.delta; });
    std::sort(set.positives.begin(), set.positives.end(), [](auto a, auto b) { return a.delta < b.delta; });
    // The reference lists are built from these lists in their order, nearest first.
    auto check_order = [&](const std::vector<ReferenceSetEntry>& side, const std::vector<INT>& pocs,
                           const char* name) -> std::optional<std::string> {
        std::vector<INT> expected;
        for (const auto& e : side) {
            if (e.used) expected.push_back(p.CurrPicOrderCntVal + e.delta);
        }
        if (expected != pocs) return std::string(name) + " does not list the used references nearest first";
        return std::nullopt;
    };
    if (auto e = check_order(set.negatives, before, "RefPicSetStCurrBefore")) return e;
    if (auto e = check_order(set.positives, after, "RefPicSetStCurrAfter")) return e;
    return std::nullopt;
}

std::vector<std::uint8_t> video_parameter_set() {
    RbspWriter w;
    w.u(4, 0);  // vps_video_parameter_set_id
    w.u(1, 1);  // vps_base_layer_internal_flag
    w.u(1, 1);  // vps_base_layer_available_flag
    w.u(6, 0);  // vps_max_layers_minus1
    w.u(3, kSubLayersMinus1);
    w.u(1, 0);  // vps_temporal_id_nesting_flag
    w.u(16, 0xFFFF);
    profile_tier_level(w);
    w.flag(false);  // vps_sub_layer_ordering_info_present_flag
    w.ue(15);       // vps_max_dec_pic_buffering_minus1
    w.ue(0);        // vps_max_num_reorder_pics
    w.ue(0);        // vps_max_latency_increase_plus1
    w.u(6, 0);      // vps_max_layer_id
    w.ue(0);        // vps_num_layer_sets_minus1
    w.flag(false);  // vps_timing_info_present_flag
    w.flag(false);  // vps_extension_flag
    std::vector<std::uint8_t> out;
    start_unit(out, 32);
    finish_unit(w, out);
    return out;
}

std::vector<std::uint8_t> sequence_parameter_set(const DXVA_PicParams_HEVC& p, const DXVA_Qmatrix_HEVC* matrices) {
    if (p.chroma_format_idc != 1 || p.bit_depth_luma_minus8 != 0 || p.bit_depth_chroma_minus8 != 0 ||
        p.separate_colour_plane_flag) {
        misuse("the picture parameters describe no HEVC Main stream (8-bit 4:2:0)");
    }
    if (p.num_long_term_ref_pics_sps != 0) misuse("long-term pictures listed in the SPS are not simulated");
    const unsigned min_cb_log2 = p.log2_min_luma_coding_block_size_minus3 + 3u;
    RbspWriter w;
    w.u(4, 0);  // sps_video_parameter_set_id
    w.u(3, kSubLayersMinus1);
    w.u(1, 0);  // sps_temporal_id_nesting_flag
    profile_tier_level(w);
    w.ue(0);  // sps_seq_parameter_set_id
    w.ue(1);  // chroma_format_idc
    w.ue(std::uint32_t{p.PicWidthInMinCbsY} << min_cb_log2);
    w.ue(std::uint32_t{p.PicHeightInMinCbsY} << min_cb_log2);
    w.flag(false);  // conformance_window_flag: the whole coded picture
    w.ue(0);
    w.ue(0);
    w.ue(p.log2_max_pic_order_cnt_lsb_minus4);
    w.flag(false);  // sps_sub_layer_ordering_info_present_flag
    w.ue(p.sps_max_dec_pic_buffering_minus1);
    w.ue(0);  // sps_max_num_reorder_pics: every picture comes out as it is decoded
    w.ue(0);  // sps_max_latency_increase_plus1
    w.ue(p.log2_min_luma_coding_block_size_minus3);
    w.ue(p.log2_diff_max_min_luma_coding_block_size);
    w.ue(p.log2_min_transform_block_size_minus2);
    w.ue(p.log2_diff_max_min_transform_block_size);
    w.ue(p.max_transform_hierarchy_depth_inter);
    w.ue(p.max_transform_hierarchy_depth_intra);
    w.flag(p.scaling_list_enabled_flag);
    if (p.scaling_list_enabled_flag) {
        if (matrices == nullptr) misuse("scaling lists are on but no inverse quantization matrix was submitted");
        w.flag(true);  // sps_scaling_list_data_present_flag
        scaling_list_data(w, *matrices);
    }
    w.flag(p.amp_enabled_flag);
    w.flag(p.sample_adaptive_offset_enabled_flag);
    w.flag(p.pcm_enabled_flag);
    if (p.pcm_enabled_flag) {
        w.u(4, p.pcm_sample_bit_depth_luma_minus1);
        w.u(4, p.pcm_sample_bit_depth_chroma_minus1);
        w.ue(p.log2_min_pcm_luma_coding_block_size_minus3);
        w.ue(p.log2_diff_max_min_pcm_luma_coding_block_size);
        w.flag(p.pcm_loop_filter_disabled_flag);
    }
    w.ue(0);  // num_short_term_ref_pic_sets: every slice carries its own
    w.flag(p.long_term_ref_pics_present_flag);
    if (p.long_term_ref_pics_present_flag) w.ue(0);  // num_long_term_ref_pics_sps
    w.flag(p.sps_temporal_mvp_enabled_flag);
    w.flag(p.strong_intra_smoothing_enabled_flag);
    w.flag(false);  // vui_parameters_present_flag
    w.flag(false);  // sps_extension_present_flag
    std::vector<std::uint8_t> out;
    start_unit(out, 33);
    finish_unit(w, out);
    return out;
}

std::vector<std::uint8_t> picture_parameter_set(const DXVA_PicParams_HEVC& p, std::uint32_t pps_id) {
    RbspWriter w;
    w.ue(pps_id);
    w.ue(0);  // pps_seq_parameter_set_id
    w.flag(p.dependent_slice_segments_enabled_flag);
    w.flag(p.output_flag_present_flag);
    w.u(3, p.num_extra_slice_header_bits);
    w.flag(p.sign_data_hiding_enabled_flag);
    w.flag(p.cabac_init_present_flag);
    w.ue(p.num_ref_idx_l0_default_active_minus1);
    w.ue(p.num_ref_idx_l1_default_active_minus1);
    w.se(p.init_qp_minus26);
    w.flag(p.constrained_intra_pred_flag);
    w.flag(p.transform_skip_enabled_flag);
    w.flag(p.cu_qp_delta_enabled_flag);
    if (p.cu_qp_delta_enabled_flag) w.ue(p.diff_cu_qp_delta_depth);
    w.se(p.pps_cb_qp_offset);
    w.se(p.pps_cr_qp_offset);
    w.flag(p.pps_slice_chroma_qp_offsets_present_flag);
    w.flag(p.weighted_pred_flag);
    w.flag(p.weighted_bipred_flag);
    w.flag(p.transquant_bypass_enabled_flag);
    w.flag(p.tiles_enabled_flag);
    w.flag(p.entropy_coding_sync_enabled_flag);
    if (p.tiles_enabled_flag) {
        w.ue(p.num_tile_columns_minus1);
        w.ue(p.num_tile_rows_minus1);
        w.flag(p.uniform_spacing_flag);
        if (!p.uniform_spacing_flag) {
            if (p.num_tile_columns_minus1 > 19 || p.num_tile_rows_minus1 > 21) misuse("more tiles than DXVA lists");
            for (unsigned i = 0; i < p.num_tile_columns_minus1; ++i) w.ue(p.column_width_minus1[i]);
            for (unsigned i = 0; i < p.num_tile_rows_minus1; ++i) w.ue(p.row_height_minus1[i]);
        }
        w.flag(p.loop_filter_across_tiles_enabled_flag);
    }
    w.flag(p.pps_loop_filter_across_slices_enabled_flag);
    w.flag(true);  // deblocking_filter_control_present_flag
    w.flag(p.deblocking_filter_override_enabled_flag);
    w.flag(p.pps_deblocking_filter_disabled_flag);
    if (!p.pps_deblocking_filter_disabled_flag) {
        w.se(p.pps_beta_offset_div2);
        w.se(p.pps_tc_offset_div2);
    }
    w.flag(false);  // pps_scaling_list_data_present_flag: the SPS carries the matrices
    w.flag(p.lists_modification_present_flag);
    w.ue(p.log2_parallel_merge_level_minus2);
    w.flag(p.slice_segment_header_extension_present_flag);
    w.flag(false);  // pps_extension_present_flag
    std::vector<std::uint8_t> out;
    start_unit(out, 34);
    finish_unit(w, out);
    return out;
}

std::uint32_t slice_pps_id(std::span<const std::uint8_t> nal) {
    // The id is among the header's first bits: a prefix of the unit reads the
    // same, without unescaping a whole picture's slice for it.
    constexpr std::size_t kHeaderBytes = 32;
    const std::span<const std::uint8_t> payload = nal.subspan(2);
    const std::vector<std::uint8_t> rbsp = unescape(payload.first(std::min(payload.size(), kHeaderBytes)));
    RbspReader r(rbsp);
    r.u(1);  // first_slice_segment_in_pic_flag
    if (is_irap((nal[0] >> 1) & 0x3F)) r.u(1);
    const std::uint32_t id = r.ue();
    if (!r.ok() || id > 63) misuse("a slice segment header names no picture parameter set");
    return id;
}

namespace {

// The header read stops at the first element the parameters do not fit.
struct Unreadable {
    std::string what;
};

[[noreturn]] void unreadable(std::string what) { throw Unreadable{std::move(what)}; }

// st_ref_pic_set(num_short_term_ref_pic_sets) of a slice header, read as the
// submitted parameters say it is coded.
void read_header_set(RbspReader& r, const DXVA_PicParams_HEVC& p, SliceHeaderFacts& f) {
    const unsigned index = p.num_short_term_ref_pic_sets;
    const std::size_t from = r.position();
    if (index != 0) f.set_predicted = r.flag();  // inter_ref_pic_set_prediction_flag
    const unsigned bound = p.sps_max_dec_pic_buffering_minus1;
    if (f.set_predicted) {
        if (r.ue() >= index) unreadable("delta_idx_minus1 past num_short_term_ref_pic_sets");
        r.u(1);  // delta_rps_sign
        if (r.ue() > 32767) unreadable("abs_delta_rps_minus1");
        // One flag or two for each picture of the set it predicts from, and one more.
        for (unsigned j = 0; j <= p.ucNumDeltaPocsOfRefRpsIdx; ++j) {
            if (!r.flag()) r.u(1);  // used_by_curr_pic_flag, use_delta_flag
        }
    } else {
        const std::uint32_t negatives = r.ue();
        const std::uint32_t positives = r.ue();
        if (negatives > bound || positives > bound - negatives) {
            unreadable("a reference set of " + std::to_string(negatives) + " earlier and " +
                       std::to_string(positives) + " later pictures, over what sps_max_dec_pic_buffering_minus1 " +
                       std::to_string(bound) + " allows");
        }
        std::int32_t delta = 0;
        for (std::uint32_t i = 0; i < negatives && r.ok(); ++i) {
            const std::uint32_t minus1 = r.ue();
            if (minus1 > 32767) unreadable("delta_poc_s0_minus1");
            delta -= static_cast<std::int32_t>(minus1) + 1;
            f.set.negatives.push_back({delta, r.flag()});
        }
        delta = 0;
        for (std::uint32_t i = 0; i < positives && r.ok(); ++i) {
            const std::uint32_t minus1 = r.ue();
            if (minus1 > 32767) unreadable("delta_poc_s1_minus1");
            delta += static_cast<std::int32_t>(minus1) + 1;
            f.set.positives.push_back({delta, r.flag()});
        }
    }
    if (!r.ok()) unreadable("the short-term reference set runs past the unit");
    f.set_in_header = true;
    f.set_bits = r.position() - from;
    // The hardware skips the set by this count; the rest of the header would be read from the wrong bit.
    if (f.set_bits != p.wNumBitsForShortTermRPSInSlice) {
        unreadable("wNumBitsForShortTermRPSInSlice is " + std::to_string(p.wNumBitsForShortTermRPSInSlice) +
                   ", but the short-term reference set in the slice header takes " + std::to_string(f.set_bits) +
                   " bits");
    }
}

void read_header(const DXVA_PicParams_HEVC& p, const ReferenceSet& references, SliceHeaderFacts& f) {
    const unsigned type = f.nal_unit_type;
    RbspReader r(f.rbsp);
    const unsigned min_cb_log2 = p.log2_min_luma_coding_block_size_minus3 + 3u;
    const unsigned ctb_log2 = min_cb_log2 + p.log2_diff_max_min_luma_coding_block_size;
    const std::uint64_t width = std::uint64_t{p.PicWidthInMinCbsY} << min_cb_log2;
    const std::uint64_t height = std::uint64_t{p.PicHeightInMinCbsY} << min_cb_log2;
    const std::uint64_t ctbs = ((width + (1u << ctb_log2) - 1) >> ctb_log2) * ((height + (1u << ctb_log2) - 1) >> ctb_log2);

    const bool first = r.flag();
    if (is_irap(type)) r.u(1);  // no_output_of_prior_pics_flag
    r.ue();                     // slice_pic_parameter_set_id
    bool dependent = false;
    if (!first) {
        if (p.dependent_slice_segments_enabled_flag) dependent = r.flag();
        const std::uint32_t address = r.u(ceil_log2(ctbs));
        if (address >= ctbs) unreadable("slice_segment_address");
    }
    if (dependent) misuse("dependent slice segments are not simulated");
    r.u(p.num_extra_slice_header_bits);
    f.slice_type = r.ue();
    if (f.slice_type > 2) unreadable("slice_type");
    if (p.output_flag_present_flag) r.u(1);
    bool temporal_mvp = false;
    if (!is_idr(type)) {
        f.pic_order_cnt_lsb = r.u(p.log2_max_pic_order_cnt_lsb_minus4 + 4u);
        f.rps_from = r.position();
        const bool from_sps = r.flag();
        if (!from_sps) {
            read_header_set(r, p, f);
        } else if (p.num_short_term_ref_pic_sets > 1) {
            const std::uint32_t index = r.u(ceil_log2(p.num_short_term_ref_pic_sets));
            if (index >= p.num_short_term_ref_pic_sets) unreadable("short_term_ref_pic_set_idx");
        } else if (p.num_short_term_ref_pic_sets == 0) {
            unreadable("short_term_ref_pic_set_sps_flag 1 with num_short_term_ref_pic_sets 0");
        }
        f.rps_to = r.position();
        if (p.long_term_ref_pics_present_flag && r.ue() != 0) misuse("long-term reference pictures are not simulated");
        if (p.sps_temporal_mvp_enabled_flag) temporal_mvp = r.flag();
    }
    bool sao_luma = false, sao_chroma = false;
    if (p.sample_adaptive_offset_enabled_flag) {
        sao_luma = r.flag();
        sao_chroma = r.flag();
    }
    if (f.slice_type != 2) {
        if (references.used_count() == 0) unreadable("a predicted slice of a picture without current references");
        const bool b = f.slice_type == 0;
        std::uint32_t l0 = p.num_ref_idx_l0_default_active_minus1, l1 = p.num_ref_idx_l1_default_active_minus1;
        if (r.flag()) {  // num_ref_idx_active_override_flag
            l0 = r.ue();
            if (b) l1 = r.ue();
        }
        if (l0 > 14 || l1 > 14) unreadable("num_ref_idx_active_minus1");
        const unsigned total = references.used_count();
        if (p.lists_modification_present_flag && total > 1) {
            const unsigned bits = ceil_log2(total);
            if (r.flag()) {
                for (std::uint32_t i = 0; i <= l0; ++i) r.u(bits);
            }
            if (b && r.flag()) {
                for (std::uint32_t i = 0; i <= l1; ++i) r.u(bits);
            }
        }
        if (b) r.u(1);  // mvd_l1_zero_flag
        if (p.cabac_init_present_flag) r.u(1);
        if (temporal_mvp) {
            bool from_l0 = true;
            if (b) from_l0 = r.flag();
            if ((from_l0 && l0 > 0) || (!from_l0 && l1 > 0)) r.ue();  // collocated_ref_idx
        }
        if ((p.weighted_pred_flag && !b) || (p.weighted_bipred_flag && b)) {
            r.ue();  // luma_log2_weight_denom
            r.se();  // delta_chroma_log2_weight_denom
            for (int list = 0; list < (b ? 2 : 1); ++list) {
                const std::uint32_t n = (list == 0 ? l0 : l1) + 1;
                std::vector<bool> luma(n), chroma(n);
                for (std::uint32_t i = 0; i < n; ++i) luma[i] = r.flag();
                for (std::uint32_t i = 0; i < n; ++i) chroma[i] = r.flag();
                for (std::uint32_t i = 0; i < n; ++i) {
                    if (luma[i]) {
                        r.se();
                        r.se();
                    }
                    if (chroma[i]) {
                        for (int j = 0; j < 4; ++j) r.se();
                    }
                }
            }
        }
        if (r.ue() > 4) unreadable("five_minus_max_num_merge_cand");
    }
    r.se();  // slice_qp_delta
    if (p.pps_slice_chroma_qp_offsets_present_flag) {
        r.se();
        r.se();
    }
    bool deblocking_off = p.pps_deblocking_filter_disabled_flag;
    if (p.deblocking_filter_override_enabled_flag && r.flag()) {
        deblocking_off = r.flag();
        if (!deblocking_off) {
            r.se();
            r.se();
        }
    }
    if (p.pps_loop_filter_across_slices_enabled_flag && (sao_luma || sao_chroma || !deblocking_off)) r.u(1);
    if (p.tiles_enabled_flag || p.entropy_coding_sync_enabled_flag) {
        const std::uint32_t points = r.ue();
        if (points > 0) {
            const std::uint32_t length = r.ue() + 1;
            if (length > 32) unreadable("offset_len_minus1");
            for (std::uint32_t i = 0; i < points && r.ok(); ++i) r.u(length);
        }
    }
    if (p.slice_segment_header_extension_present_flag) {
        const std::uint32_t length = r.ue();
        if (length > 256) unreadable("slice_segment_header_extension_length");
        r.u(8 * length);
    }
    f.header_end = r.position();
    if (r.u(1) != 1) unreadable("byte_alignment");
    while (!r.byte_aligned()) {
        if (r.u(1) != 0) unreadable("byte_alignment");
    }
    if (!r.ok()) unreadable("the header runs past the unit");
    f.data_from = r.position() / 8;
}

}  // namespace

std::optional<std::string> read_slice_header(std::span<const std::uint8_t> nal, std::size_t index,
                                             const DXVA_PicParams_HEVC& p, const ReferenceSet& references,
                                             SliceHeaderFacts& f) {
    f = SliceHeaderFacts{};
    if (nal.size() < 3) misuse("a slice unit that holds no slice segment");
    f.nal_unit_type = (nal[0] >> 1) & 0x3F;
    f.temporal_id = (nal[1] & 7u) - 1u;
    if (f.nal_unit_type > 21 || (f.nal_unit_type >= 10 && f.nal_unit_type <= 15) || (nal[1] & 7u) == 0) {
        misuse("a slice unit that holds no slice segment");
    }
    f.rbsp = unescape(nal.subspan(2));
    try {
        read_header(p, references, f);
    } catch (const Unreadable& e) {
        return "slice " + std::to_string(index) + "'s header does not read with the submitted picture parameters (" +
               e.what + ")";
    }
    return std::nullopt;
}

void append_rewritten_slice(const SliceHeaderFacts& f, std::span<const std::uint8_t> nal,
                            const ReferenceSet& references, std::vector<std::uint8_t>& out) {
    RbspWriter w;
    if (f.rps_to == 0) {
        w.copy(f.rbsp, 0, f.header_end);
    } else {
        w.copy(f.rbsp, 0, f.rps_from);
        w.flag(false);  // short_term_ref_pic_set_sps_flag
        // st_ref_pic_set, coded explicitly: there are no sets in the SPS to predict from.
        w.ue(static_cast<std::uint32_t>(references.negatives.size()));
        w.ue(static_cast<std::uint32_t>(references.positives.size()));
        std::int32_t previous = 0;
        for (const auto& e : references.negatives) {
            w.ue(static_cast<std::uint32_t>(previous - e.delta - 1));
            w.flag(e.used);
            previous = e.delta;
        }
        previous = 0;
        for (const auto& e : references.positives) {
            w.ue(static_cast<std::uint32_t>(e.delta - previous - 1));
            w.flag(e.used);
            previous = e.delta;
        }
        w.copy(f.rbsp, f.rps_to, f.header_end);
    }
    w.align_with_stop_bit();
    w.append_bytes(std::span(f.rbsp).subspan(f.data_from));
    out.insert(out.end(), {0, 0, 1, nal[0], nal[1]});
    escape(w.bytes(), out);
}

}  // namespace corvantine_platform::d3d11
