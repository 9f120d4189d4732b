#include "decoder/hevc/sets/parameter_set.h"

#include <string>

#include "decoder/hevc/nal_unit.h"

namespace corvantine::decoder {

DecodeResult<ParameterSet> parse_parameter_set(std::uint8_t nal_unit_type, BitReader& reader, bool any_size) {
    if (nal_unit_type == nal_type::SPS_NUT) {
        auto sps = read_sps(reader);
        if (!sps) return fail(std::move(sps).error());
        if (auto fault = check_sps(*sps, any_size)) return fail(DecodeError(*fault));
        return ParameterSet(std::make_unique<Sps>(std::move(*sps)));
    }
    if (nal_unit_type == nal_type::PPS_NUT) {
        auto pps = read_pps(reader);
        if (!pps) return fail(std::move(pps).error());
        return ParameterSet(std::make_unique<Pps>(std::move(*pps)));
    }
    return fail_message("a NAL unit of type " + std::to_string(nal_unit_type) + " is not a parameter set");
}

void store_parameter_set(ParameterSetTable& table, ParameterSet set) {
    if (auto* sps = std::get_if<std::unique_ptr<Sps>>(&set)) {
        if (*sps) table.sps[(*sps)->sps_seq_parameter_set_id & 15] = std::move(*sps);
    } else if (auto* pps = std::get_if<std::unique_ptr<Pps>>(&set)) {
        if (*pps) table.pps[(*pps)->pps_pic_parameter_set_id & 63] = std::move(*pps);
    }
}

Result<void, DecodeError> accept_parameter_set(ParameterSetTable& table, std::uint8_t nal_unit_type,
                                               BitReader& reader, bool any_size) {
    // As parse_parameter_set and store_parameter_set, through the table's spares.
    if (nal_unit_type == nal_type::SPS_NUT) {
        if (!table.spare_sps) table.spare_sps = std::make_unique<Sps>();
        if (auto read = read_sps(reader, *table.spare_sps); !read) return fail(std::move(read).error());
        if (auto fault = check_sps(*table.spare_sps, any_size)) return fail(DecodeError(*fault));
        std::swap(table.sps[table.spare_sps->sps_seq_parameter_set_id & 15], table.spare_sps);
        return Ok{};
    }
    if (nal_unit_type == nal_type::PPS_NUT) {
        auto pps = read_pps(reader);
        if (!pps) return fail(std::move(pps).error());
        if (!table.spare_pps) table.spare_pps = std::make_unique<Pps>();
        *table.spare_pps = std::move(*pps);
        std::swap(table.pps[table.spare_pps->pps_pic_parameter_set_id & 63], table.spare_pps);
        return Ok{};
    }
    auto other = parse_parameter_set(nal_unit_type, reader, any_size);
    return fail(std::move(other).error());
}

}  // namespace corvantine::decoder
