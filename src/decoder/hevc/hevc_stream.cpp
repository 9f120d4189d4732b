#include "decoder/hevc/hevc_stream.h"

#include <string>

#include "decoder/hevc/hvcc.h"
#include "decoder/hevc/nal_unit.h"

namespace corvantine::decoder {

namespace {

Result<void, DecodeError> handle_unit(HevcStream& stream, std::span<const std::uint8_t> unit, SampleSlices& slices,
                                      SyntaxTrace* trace) {
    BitReader reader(unit, trace);
    auto header = read_nal_header(reader);
    if (!header) return fail(std::move(header).error());
    switch (classify_nal_unit(*header)) {
    case NalClass::ignored:
        return Ok{};
    case NalClass::refused:
        return fail_message("a slice of reserved NAL unit type " + std::to_string(header->nal_unit_type));
    case NalClass::parameter_set:
        return accept_parameter_set(stream.sets, header->nal_unit_type, reader, stream.any_size);
    case NalClass::end_marker:
        slices.end_of_sequence = true;
        return Ok{};
    case NalClass::slice_segment:
        break;
    }
    auto slice = parse_slice_header(reader, header->nal_unit_type, stream.sets);
    if (!slice) return fail(std::move(slice).error());
    if (slices.first) {
        if (slice->first_slice_segment_in_pic_flag) return fail_message("a sample holds more than one picture");
    } else {
        if (!slice->first_slice_segment_in_pic_flag) {
            return fail_message("a sample's picture has no first slice segment");
        }
        slices.first = std::move(*slice);
        slices.first_temporal_id = static_cast<std::uint8_t>(header->TemporalId);
        slices.first_nal_unit_type = header->nal_unit_type;
    }
    slices.units.push_back(unit);
    return Ok{};
}

bool same_shape(const Sps& a, const Sps& b) {
    return a.visible_width == b.visible_width && a.visible_height == b.visible_height &&
           a.pic_width_in_luma_samples == b.pic_width_in_luma_samples &&
           a.pic_height_in_luma_samples == b.pic_height_in_luma_samples &&
           a.sps_max_dec_pic_buffering_minus1 == b.sps_max_dec_pic_buffering_minus1;
}

}  // namespace

Result<void, DecodeError> parse_nal_unit(HevcStream& stream, std::span<const std::uint8_t> unit,
                                         SampleSlices& slices) {
    if (!stream.traces) return handle_unit(stream, unit, slices, nullptr);
    SyntaxTrace trace;
    auto result = handle_unit(stream, unit, slices, &trace);
    stream.traces->push_back(std::move(trace));
    return result;
}

Result<HevcStream, DecodeError> parse_config_record(std::span<const std::uint8_t> record, bool any_size,
                                                    std::optional<std::vector<SyntaxTrace>> traces) {
    auto contents = read_hvcc(record);
    if (!contents) return fail(std::move(contents).error());
    HevcStream stream;
    stream.traces = std::move(traces);
    stream.nal_length_size = contents->nal_length_size;
    stream.any_size = any_size;
    for (const auto& unit : contents->units) {
        SampleSlices slices;
        if (auto handled = parse_nal_unit(stream, unit, slices); !handled) return fail(std::move(handled).error());
    }
    const Sps* first = nullptr;
    for (const auto& sps : stream.sets.sps) {
        if (!sps) continue;
        if (!first) {
            first = sps.get();
        } else if (!same_shape(*first, *sps)) {
            return fail_message("the stream's SPSs differ in coded or visible size or in the references they keep");
        }
    }
    if (!first) return fail_message("the stream has no SPS");
    stream.visible_width = first->visible_width;
    stream.visible_height = first->visible_height;
    stream.dpb_size = std::uint64_t{first->sps_max_dec_pic_buffering_minus1} + 1;
    stream.coded_width = first->pic_width_in_luma_samples;
    stream.coded_height = first->pic_height_in_luma_samples;
    stream.slots = make_picture_slots(first->sps_max_dec_pic_buffering_minus1 + 4);
    return stream;
}

}  // namespace corvantine::decoder
