#pragma once
// The encoder's HEVC output bridged to a camera stream: the VPS, SPS and PPS
// found in Annex-B data, and Annex-B access units in length-prefixed form.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvantine::send {

using Bytes = std::vector<std::uint8_t>;

// Each unit from its 2-byte NAL header on, emulation prevention as in the stream.
struct ParameterSets {
    Bytes vps;  // type 32
    Bytes sps;  // type 33
    Bytes pps;  // type 34
};

inline std::uint8_t nal_unit_type_of(std::span<const std::uint8_t> unit) {
    return static_cast<std::uint8_t>((unit[0] >> 1) & 0x3F);
}

// The NAL units behind 00 00 01 start codes, without trailing zero bytes;
// units shorter than 2 bytes are left out.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> data);

// The last VPS, SPS and PPS of the data, when all three are there.
std::optional<ParameterSets> find_parameter_sets(std::span<const std::uint8_t> data);

// Every NAL unit but parameter sets, delimiters, end markers and filler, each
// behind its length as 4 big-endian bytes.
Bytes annexb_to_length_prefixed(std::span<const std::uint8_t> data);

}  // namespace corvantine::send
