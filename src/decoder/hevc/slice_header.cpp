#include "decoder/hevc/slice_header.h"

#include <bit>
#include <string>

#include "decoder/hevc/nal_unit.h"

namespace corvantine::decoder {

namespace {

Failure<DecodeError> unreadable() { return fail_message("a slice segment header could not be read"); }

// Ceil(Log2(n)), 0 for n below 2.
unsigned ceil_log2(std::uint64_t n) { return n < 2 ? 0 : static_cast<unsigned>(std::bit_width(n - 1)); }

}  // namespace

Failure<DecodeError> not_sent(const char* what) {
    return fail_message(std::string("a slice refers to ") + what + " the stream has not sent");
}

Result<SliceHeader, DecodeError> parse_slice_header(BitReader& reader, std::uint8_t nal_unit_type,
                                                    const ParameterSetTable& sets) {
    SliceHeader header;
    auto first = reader.read_flag("first_slice_segment_in_pic_flag");
    if (!first) return unreadable();
    header.first_slice_segment_in_pic_flag = *first;
    if (is_irap(nal_unit_type) && !reader.read_flag("no_output_of_prior_pics_flag")) return unreadable();

    auto pps_id = reader.read_ue_max("slice_pic_parameter_set_id", 63);
    if (!pps_id) return unreadable();
    header.slice_pic_parameter_set_id = *pps_id;
    const Pps* pps = sets.pps[*pps_id].get();
    if (!pps) return not_sent("a PPS");
    const Sps* sps = sets.sps[pps->pps_seq_parameter_set_id & 15].get();
    if (!sps) return not_sent("an SPS");

    if (!header.first_slice_segment_in_pic_flag) {
        const std::uint32_t ctb_log2 = sps->ctb_log2_size();
        const std::uint64_t ctb = std::uint64_t{1} << ctb_log2;
        const std::uint64_t width_ctbs = (std::uint64_t{sps->pic_width_in_luma_samples} + ctb - 1) >> ctb_log2;
        const std::uint64_t height_ctbs = (std::uint64_t{sps->pic_height_in_luma_samples} + ctb - 1) >> ctb_log2;
        if (!reader.read_bits("slice_segment_address", ceil_log2(width_ctbs * height_ctbs))) return unreadable();
    }
    for (std::uint32_t i = 0; i < pps->num_extra_slice_header_bits; ++i) {
        if (!reader.read_flag("slice_reserved_flag")) return unreadable();
    }
    if (!reader.read_ue_max("slice_type", 2)) return unreadable();
    if (pps->output_flag_present_flag) {
        auto output = reader.read_flag("pic_output_flag");
        if (!output) return unreadable();
        header.pic_output_flag = *output;
    }
    if (is_idr(nal_unit_type)) return header;

    auto lsb = reader.read_bits("slice_pic_order_cnt_lsb", sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
    auto from_sps = lsb ? reader.read_flag("short_term_ref_pic_set_sps_flag") : std::nullopt;
    if (!from_sps) return unreadable();
    header.slice_pic_order_cnt_lsb = *lsb;
    const std::uint32_t num_sets = sps->num_short_term_ref_pic_sets();
    if (!*from_sps) {
        const std::uint64_t before = reader.bits_consumed();
        auto set = parse_st_ref_pic_set(reader, sps->short_term_sets, num_sets, true,
                                        sps->sps_max_dec_pic_buffering_minus1);
        if (!set) return unreadable();
        header.short_term_rps = *set;
        header.rps_in_header = true;
        header.rps_bits = static_cast<std::uint32_t>(reader.bits_consumed() - before);
        header.num_delta_pocs_of_ref = set->num_delta_pocs_of_ref;
    } else {
        std::uint32_t index = 0;
        if (num_sets >= 2) {
            auto idx = reader.read_bits("short_term_ref_pic_set_idx", ceil_log2(num_sets));
            if (!idx) return unreadable();
            index = *idx;
        }
        if (index >= num_sets) return unreadable();
        header.short_term_rps = sps->short_term_sets[index];
    }
    if (sps->long_term_ref_pics_present_flag) {
        auto long_term = reader.read_ue("num_long_term_pics");
        if (!long_term) return unreadable();
        if (*long_term > 0) return fail(DecodeError(StreamFault::tools(StreamTool::long_term_reference_pictures)));
    }
    return header;
}

}  // namespace corvantine::decoder
