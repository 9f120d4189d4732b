#include "decoder/hevc/prepared_picture.h"

#include "decoder/hevc/nal_unit.h"
#include "decoder/hevc/pic_params.h"
#include "decoder/hevc/poc.h"
#include "decoder/hevc/reference_mapping.h"

namespace corvantine::decoder {

namespace {

// The picture is prevTid0Pic for the pictures after it.
bool sets_previous_poc(std::uint8_t temporal_id, std::uint8_t t) {
    return temporal_id == 0 && !is_radl(t) && !is_rasl(t) && !is_sub_layer_non_reference(t);
}

}  // namespace

Result<void, DecodeError> read_sample(HevcStream& stream, std::span<const std::uint8_t> sample,
                                      SampleSlices& slices) {
    auto units = std::move(slices.units);
    units.clear();
    slices = SampleSlices{};
    slices.units = std::move(units);
    const std::size_t length_size = stream.nal_length_size;
    std::size_t offset = 0;
    while (offset < sample.size()) {
        if (sample.size() - offset < length_size) return fail_message("a sample's NAL units run past its end");
        std::size_t length = 0;
        for (std::size_t i = 0; i < length_size; ++i) {
            length = length << 8 | sample[offset + i];
        }
        offset += length_size;
        if (length == 0 || length > sample.size() - offset) {
            return fail_message("a sample's NAL units run past its end");
        }
        if (auto handled = parse_nal_unit(stream, sample.subspan(offset, length), slices); !handled) {
            return fail(std::move(handled).error());
        }
        offset += length;
    }
    if (!slices.first) return fail_message("a sample holds no picture");
    return Ok{};
}

Result<SampleSlices, DecodeError> read_sample(HevcStream& stream, std::span<const std::uint8_t> sample) {
    SampleSlices slices;
    if (auto read = read_sample(stream, sample, slices); !read) return fail(std::move(read).error());
    return slices;
}

Result<void, DecodeError> prepare_picture(const HevcStream& stream, const SampleSlices& slices,
                                          PreparedPicture& picture) {
    if (!slices.first) return fail_message("a sample holds no picture");
    const SliceHeader& first = *slices.first;
    const Pps* pps = stream.sets.pps[first.slice_pic_parameter_set_id & 63].get();
    if (!pps) return not_sent("a PPS");
    const Sps* sps = stream.sets.sps[pps->pps_seq_parameter_set_id & 15].get();
    if (!sps) return not_sent("an SPS");
    if (sps->visible_width != stream.visible_width || sps->visible_height != stream.visible_height ||
        sps->pic_width_in_luma_samples != stream.coded_width ||
        sps->pic_height_in_luma_samples != stream.coded_height ||
        std::uint64_t{sps->sps_max_dec_pic_buffering_minus1} + 1 != stream.dpb_size) {
        return fail_message("the stream changed its coded or visible size or the references it keeps");
    }

    const std::uint8_t t = slices.first_nal_unit_type;
    bool no_rasl_output = false;
    if (stream.at_start) {
        if (!is_irap(t)) return fail_message("the stream does not start at a random access picture");
        no_rasl_output = true;
    } else if (is_irap(t)) {
        no_rasl_output = !is_cra(t);
    } else if (is_rasl(t) && stream.refuse_rasl) {
        return fail_message("a RASL picture whose references are before the stream's random access start");
    }
    if (!first.pic_output_flag) return fail_message("a picture the stream does not output (pic_output_flag 0)");

    auto order = derive_poc(first.slice_pic_order_cnt_lsb, sps->log2_max_pic_order_cnt_lsb_minus4 + 4,
                            no_rasl_output, stream.prev_poc_msb, stream.prev_poc_lsb);
    if (!order) return fail(std::move(order).error());

    auto units = std::move(picture.slices);
    picture = PreparedPicture{};
    picture.slices = std::move(units);
    picture.slices.assign(slices.units.begin(), slices.units.end());
    picture.end_of_sequence = slices.end_of_sequence;
    picture.no_rasl_output = no_rasl_output;
    picture.nal_unit_type = t;
    if (sets_previous_poc(slices.first_temporal_id, t)) {
        picture.prev_poc_msb = order->pic_order_cnt_msb;
        picture.prev_poc_lsb = first.slice_pic_order_cnt_lsb;
    } else {
        picture.prev_poc_msb = stream.prev_poc_msb;
        picture.prev_poc_lsb = stream.prev_poc_lsb;
    }

    auto mapping = map_references(stream, first.short_term_rps, order->pic_order_cnt_val, no_rasl_output);
    if (!mapping) return fail(std::move(mapping).error());
    picture.reference_mask = mapping->mask;

    const auto slot = find_free_slot(stream.slots);
    if (!slot) return fail_message("no free picture slot: the caller holds too many pictures");

    const std::uint32_t status_number = stream.status_number == UINT32_MAX ? 1 : stream.status_number + 1;
    picture.pic_params =
        fill_pic_params(*sps, *pps, first, t, order->pic_order_cnt_val, *slot, *mapping, status_number);
    picture.refuse_rasl = is_irap(t) ? no_rasl_output : stream.refuse_rasl;
    return Ok{};
}

Result<PreparedPicture, DecodeError> prepare_picture(const HevcStream& stream, const SampleSlices& slices) {
    PreparedPicture picture;
    if (auto prepared = prepare_picture(stream, slices, picture); !prepared) return fail(std::move(prepared).error());
    return picture;
}

Result<void, DecodeError> check_display_order(const HevcStream& stream, const PreparedPicture& picture) {
    if (!picture.no_rasl_output && picture.pic_order_cnt_val() < stream.last_poc) {
        return fail(DecodeError(StreamFault::tools(StreamTool::reordering)));
    }
    return Ok{};
}

Result<void, DecodeError> parse_sample(HevcStream& stream, std::span<const std::uint8_t> sample, SampleParse& parse) {
    if (auto slices = read_sample(stream, sample, parse.slices); !slices) return slices;
    if (auto picture = prepare_picture(stream, parse.slices, parse.picture); !picture) return picture;
    return check_display_order(stream, parse.picture);
}

Result<PreparedPicture, DecodeError> parse_sample(HevcStream& stream, std::span<const std::uint8_t> sample) {
    SampleParse parse;
    if (auto parsed = parse_sample(stream, sample, parse); !parsed) return fail(std::move(parsed).error());
    return std::move(parse.picture);
}

FinishedPicture finish_picture(const PreparedPicture& picture, HevcStream& stream) {
    for (std::size_t k = 0; k < stream.slots.size(); ++k) {
        stream.slots[k].is_reference = (picture.reference_mask >> k & 1) != 0;
    }
    PictureSlot& slot = stream.slots[picture.slot()];
    slot.pic_order_cnt_val = picture.pic_order_cnt_val();
    slot.is_reference = true;
    stream.prev_poc_msb = picture.prev_poc_msb;
    stream.prev_poc_lsb = picture.prev_poc_lsb;
    stream.at_start = picture.end_of_sequence;
    stream.refuse_rasl = picture.refuse_rasl;
    stream.status_number = picture.pic_params.StatusReportFeedbackNumber;
    stream.last_poc = picture.pic_order_cnt_val();
    return {slot.holder, picture.slot()};
}

}  // namespace corvantine::decoder
