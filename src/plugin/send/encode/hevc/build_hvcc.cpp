#include "plugin/send/encode/hevc/build_hvcc.h"

#include "plugin/send/encode/hevc/sps_bits.h"

namespace corvantine::send {

namespace {

void put16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

Result<Bytes, std::string> build_hvcc(const ParameterSets& sets) {
    auto rbsp = unescape_sps(sets.sps);
    if (!rbsp) return fail(std::move(rbsp).error());
    auto bits = SpsBits::over(*rbsp);
    if (!bits) return fail(std::string("the HEVC SPS has no RBSP stop bit"));
    const auto head = bits->read_sps_head();
    if (!head) return fail(std::string("the HEVC SPS could not be read for hvcC"));
    if (head->bit_depth_luma_minus8 == 8 || head->bit_depth_chroma_minus8 == 8) {
        return fail(std::string("the HEVC SPS bit depth does not fit hvcC"));
    }
    const Bytes* units[3] = {&sets.vps, &sets.sps, &sets.pps};
    for (std::uint8_t i = 0; i < 3; ++i) {
        const unsigned type = 32u + i;
        const Bytes& unit = *units[i];
        if (unit.size() < 2 || nal_unit_type_of(unit) != type) {
            return fail("missing HEVC parameter set of NAL unit type " + std::to_string(type));
        }
        if (unit.size() >= 65536) {
            return fail("HEVC parameter set " + std::to_string(type) + " is too long for hvcC");
        }
    }

    Bytes record;
    record.reserve(38 + sets.vps.size() + sets.sps.size() + sets.pps.size());
    record.push_back(1);  // configurationVersion
    record.insert(record.end(), rbsp->begin() + 1, rbsp->begin() + 13);  // the general profile, tier and level
    record.push_back(0xF0);  // min_spatial_segmentation_idc 0
    record.push_back(0x00);
    record.push_back(0xFC);  // parallelismType 0
    record.push_back(static_cast<std::uint8_t>(0xFC | head->chroma_format_idc));
    record.push_back(static_cast<std::uint8_t>(0xF8 | head->bit_depth_luma_minus8));
    record.push_back(static_cast<std::uint8_t>(0xF8 | head->bit_depth_chroma_minus8));
    put16(record, 0);  // avgFrameRate
    record.push_back(static_cast<std::uint8_t>(head->sub_layers << 3 | (head->sps_temporal_id_nesting_flag ? 4 : 0) | 3));
    record.push_back(3);  // numOfArrays
    for (const Bytes* unit : units) {
        record.push_back(static_cast<std::uint8_t>(0x80 | nal_unit_type_of(*unit)));
        put16(record, 1);
        put16(record, unit->size());
        record.insert(record.end(), unit->begin(), unit->end());
    }
    return record;
}

}  // namespace corvantine::send
