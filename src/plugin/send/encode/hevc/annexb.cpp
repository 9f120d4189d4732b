#include "plugin/send/encode/hevc/parameter_sets.h"

namespace corvantine::send {

namespace {

// Where the next 00 00 01 starts at or after `from`, or the data's size.
std::size_t next_start_code(std::span<const std::uint8_t> data, std::size_t from) {
    for (std::size_t i = from; i + 2 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return data.size();
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> data) {
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t start = next_start_code(data, 0);
    while (start < data.size()) {
        const std::size_t begin = start + 3;
        const std::size_t next = next_start_code(data, begin);
        std::size_t end = next;
        // Zeros at the end belong to a 4-byte start code or are trailing zeros.
        while (end > begin && data[end - 1] == 0) --end;
        if (end - begin >= 2) units.push_back(data.subspan(begin, end - begin));
        start = next;
    }
    return units;
}

std::optional<ParameterSets> find_parameter_sets(std::span<const std::uint8_t> data) {
    std::span<const std::uint8_t> vps, sps, pps;
    for (const auto unit : split_annexb(data)) {
        switch (nal_unit_type_of(unit)) {
            case 32: vps = unit; break;
            case 33: sps = unit; break;
            case 34: pps = unit; break;
            default: break;
        }
    }
    if (vps.empty() || sps.empty() || pps.empty()) return std::nullopt;
    return ParameterSets{Bytes(vps.begin(), vps.end()), Bytes(sps.begin(), sps.end()), Bytes(pps.begin(), pps.end())};
}

Bytes annexb_to_length_prefixed(std::span<const std::uint8_t> data) {
    Bytes out;
    out.reserve(data.size() + 16);
    for (const auto unit : split_annexb(data)) {
        const std::uint8_t type = nal_unit_type_of(unit);
        if (type >= 32 && type <= 38) continue;
        const std::size_t n = unit.size();
        out.push_back(static_cast<std::uint8_t>(n >> 24));
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

}  // namespace corvantine::send
