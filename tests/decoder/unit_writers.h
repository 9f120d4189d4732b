#pragma once
// Hand-made SPS and PPS units whose syntax elements a test sets one by one.
// The defaults make a unit the decoder accepts: a 1920 x 1080 Main stream.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "decoder/bit_writer.h"

namespace corvantine::decoder::test_support {

struct SpsBits {
    std::uint32_t max_sub_layers_minus1 = 0;
    std::uint32_t profile_idc = 1;
    std::uint32_t compatibility_flags = 0x60000000;  // flags 1 and 2
    std::uint32_t sps_id = 0;
    std::uint32_t chroma_format_idc = 1;
    std::uint64_t width = 1920;
    std::uint64_t height = 1088;
    bool window = true;
    std::uint64_t left = 0, right = 0, top = 0, bottom = 4;
    std::uint32_t bit_depth_luma_minus8 = 0;
    std::uint32_t bit_depth_chroma_minus8 = 0;
    std::uint32_t log2_max_poc_lsb_minus4 = 4;
    std::uint32_t max_dec_pic_buffering_minus1 = 4;
    std::uint32_t log2_min_cb_minus3 = 0;
    std::uint32_t log2_diff_max_min_cb = 3;
    bool scaling_list = false;
    bool pcm = false;
    // Explicit sets of (delta, used) pairs, negatives nearest first, then positives.
    std::vector<std::vector<std::pair<std::int32_t, bool>>> rps;
    std::optional<std::uint32_t> long_term_pics;  // absent: long_term_ref_pics_present_flag 0
    bool vui = true;
    bool signal_type = true;
    bool full_range = false;
    bool colour_description = true;
    std::uint32_t primaries = 1, transfer = 1, matrix = 1;

    std::vector<std::uint8_t> unit() const {
        BitWriter w;
        w.u(4, 0);
        w.u(3, max_sub_layers_minus1);
        w.flag(true);
        w.u(2, 0);
        w.flag(false);
        w.u(5, profile_idc);
        w.u(32, compatibility_flags);
        w.u(48, std::uint64_t{0x9} << 44);
        w.u(8, 120);
        for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
            w.flag(false);
            w.flag(false);
        }
        if (max_sub_layers_minus1 > 0) w.u(2 * (8 - max_sub_layers_minus1), 0);
        w.ue(sps_id);
        w.ue(chroma_format_idc);
        if (chroma_format_idc == 3) w.flag(false);
        w.ue(width);
        w.ue(height);
        w.flag(window);
        if (window) {
            w.ue(left);
            w.ue(right);
            w.ue(top);
            w.ue(bottom);
        }
        w.ue(bit_depth_luma_minus8);
        w.ue(bit_depth_chroma_minus8);
        w.ue(log2_max_poc_lsb_minus4);
        w.flag(false);  // ordering info for the highest sub-layer only
        w.ue(max_dec_pic_buffering_minus1);
        w.ue(0);
        w.ue(0);
        w.ue(log2_min_cb_minus3);
        w.ue(log2_diff_max_min_cb);
        w.ue(0);
        w.ue(3);
        w.ue(1);
        w.ue(1);
        w.flag(scaling_list);
        if (scaling_list) w.flag(false);
        w.flag(false);  // amp
        w.flag(true);   // sao
        w.flag(pcm);
        if (pcm) {
            w.u(4, 7);
            w.u(4, 7);
            w.ue(0);
            w.ue(0);
            w.flag(true);
        }
        w.ue(rps.size());
        for (std::size_t i = 0; i < rps.size(); ++i) {
            if (i) w.flag(false);
            std::uint32_t negatives = 0;
            for (auto& e : rps[i]) negatives += e.first < 0;
            w.ue(negatives);
            w.ue(rps[i].size() - negatives);
            std::int32_t previous = 0;
            for (auto& [delta, used] : rps[i]) {
                if (delta > 0 && previous < 0) previous = 0;
                w.ue(static_cast<std::uint64_t>(std::abs(delta - previous) - 1));
                w.flag(used);
                previous = delta;
            }
        }
        w.flag(long_term_pics.has_value());
        if (long_term_pics) {
            w.ue(*long_term_pics);
            for (std::uint32_t i = 0; i < *long_term_pics; ++i) {
                w.u(log2_max_poc_lsb_minus4 + 4, i + 1);
                w.flag(true);
            }
        }
        w.flag(true);
        w.flag(true);
        w.flag(vui);
        if (vui) {
            w.flag(false);
            w.flag(false);
            w.flag(signal_type);
            if (signal_type) {
                w.u(3, 5);
                w.flag(full_range);
                w.flag(colour_description);
                if (colour_description) {
                    w.u(8, primaries);
                    w.u(8, transfer);
                    w.u(8, matrix);
                }
            }
            w.u(8, 0);  // the rest of the VUI, never read
        }
        return w.nal(33);
    }
};

struct PpsBits {
    std::uint64_t pps_id = 0;
    std::uint64_t sps_id = 0;
    bool dependent_slices = false;
    std::int64_t init_qp_minus26 = 0;
    bool cu_qp_delta = true;
    std::uint64_t diff_cu_qp_delta_depth = 1;
    std::int64_t cb_qp_offset = 0;
    bool transquant_bypass = false;
    bool tiles = false;
    bool deblocking_control = true;
    bool deblocking_disabled = false;
    std::int64_t beta = 0, tc = 0;
    bool scaling_list = false;
    std::uint64_t log2_parallel_merge_level_minus2 = 0;

    std::vector<std::uint8_t> unit() const {
        BitWriter w;
        w.ue(pps_id);
        w.ue(sps_id);
        w.flag(dependent_slices);
        w.flag(false);
        w.u(3, 0);
        w.flag(true);
        w.flag(false);
        w.ue(0);
        w.ue(0);
        w.se(init_qp_minus26);
        w.flag(false);
        w.flag(false);
        w.flag(cu_qp_delta);
        if (cu_qp_delta) w.ue(diff_cu_qp_delta_depth);
        w.se(cb_qp_offset);
        w.se(0);
        w.flag(false);
        w.flag(false);
        w.flag(false);
        w.flag(transquant_bypass);
        w.flag(tiles);
        if (tiles) {
            w.ue(1);
            w.ue(1);
            w.flag(true);
            w.flag(true);
        }
        w.flag(false);
        w.flag(true);
        w.flag(deblocking_control);
        if (deblocking_control) {
            w.flag(false);
            w.flag(deblocking_disabled);
            if (!deblocking_disabled) {
                w.se(beta);
                w.se(tc);
            }
        }
        w.flag(scaling_list);
        w.flag(false);
        w.ue(log2_parallel_merge_level_minus2);
        w.flag(false);
        w.flag(false);
        return w.nal(34);
    }
};

}  // namespace corvantine::decoder::test_support
