#include "decoder/hevc/nal_unit.h"

namespace corvantine::decoder {

NalClass classify_nal_unit(const NalHeader& header) {
    if (header.nuh_layer_id != 0) return NalClass::ignored;
    const std::uint8_t t = header.nal_unit_type;
    if (t <= 9 || (t >= 16 && t <= 21)) return NalClass::slice_segment;
    if (t <= 31) return NalClass::refused;
    if (t == nal_type::SPS_NUT || t == nal_type::PPS_NUT) return NalClass::parameter_set;
    if (t == nal_type::EOS_NUT || t == nal_type::EOB_NUT) return NalClass::end_marker;
    return NalClass::ignored;
}

DecodeResult<NalHeader> read_nal_header(BitReader& reader) {
    auto forbidden = reader.read_bits("forbidden_zero_bit", 1);
    auto type = forbidden ? reader.read_bits("nal_unit_type", 6) : std::nullopt;
    auto layer = type ? reader.read_bits("nuh_layer_id", 6) : std::nullopt;
    auto tid = layer ? reader.read_bits("nuh_temporal_id_plus1", 3) : std::nullopt;
    if (!tid || *tid == 0) return fail_message("a NAL unit header could not be read");
    return NalHeader{static_cast<std::uint8_t>(*type), *layer, *tid - 1};
}

}  // namespace corvantine::decoder
