#pragma once
// The two-byte HEVC NAL unit header, the unit types the decoder names, and the
// class that decides what the stream layer does with a unit.

#include <cstdint>

#include "decoder/decode_error.h"
#include "decoder/hevc/bit_reader.h"

namespace corvantine::decoder {

struct NalHeader {
    std::uint8_t nal_unit_type = 0;  // 0..63
    std::uint32_t nuh_layer_id = 0;  // 0..63
    std::uint32_t TemporalId = 0;    // nuh_temporal_id_plus1 - 1, 0..6
};

namespace nal_type {
inline constexpr std::uint8_t TRAIL_N = 0;
inline constexpr std::uint8_t TRAIL_R = 1;
inline constexpr std::uint8_t TSA_N = 2;
inline constexpr std::uint8_t TSA_R = 3;
inline constexpr std::uint8_t STSA_N = 4;
inline constexpr std::uint8_t STSA_R = 5;
inline constexpr std::uint8_t RADL_N = 6;
inline constexpr std::uint8_t RADL_R = 7;
inline constexpr std::uint8_t RASL_N = 8;
inline constexpr std::uint8_t RASL_R = 9;
inline constexpr std::uint8_t BLA_W_LP = 16;
inline constexpr std::uint8_t BLA_W_RADL = 17;
inline constexpr std::uint8_t BLA_N_LP = 18;
inline constexpr std::uint8_t IDR_W_RADL = 19;
inline constexpr std::uint8_t IDR_N_LP = 20;
inline constexpr std::uint8_t CRA_NUT = 21;
inline constexpr std::uint8_t VPS_NUT = 32;
inline constexpr std::uint8_t SPS_NUT = 33;
inline constexpr std::uint8_t PPS_NUT = 34;
inline constexpr std::uint8_t AUD_NUT = 35;
inline constexpr std::uint8_t EOS_NUT = 36;
inline constexpr std::uint8_t EOB_NUT = 37;
inline constexpr std::uint8_t FD_NUT = 38;
inline constexpr std::uint8_t PREFIX_SEI_NUT = 39;
inline constexpr std::uint8_t SUFFIX_SEI_NUT = 40;
}  // namespace nal_type

enum class NalClass : std::uint8_t {
    ignored,        // other layers, VPS, delimiters, SEI, filler, unspecified
    slice_segment,  // types 0-9 and 16-21
    refused,        // reserved slice types 10-15 and 22-31
    parameter_set,  // SPS, PPS
    end_marker,     // end of sequence, end of bitstream
};

NalClass classify_nal_unit(const NalHeader& header);

constexpr bool is_irap(std::uint8_t t) { return t >= 16 && t <= 23; }
constexpr bool is_bla(std::uint8_t t) { return t >= 16 && t <= 18; }
constexpr bool is_idr(std::uint8_t t) { return t == 19 || t == 20; }
constexpr bool is_cra(std::uint8_t t) { return t == 21; }
constexpr bool is_radl(std::uint8_t t) { return t == 6 || t == 7; }
constexpr bool is_rasl(std::uint8_t t) { return t == 8 || t == 9; }
// Sub-layer non-reference pictures: the even types below 16.
constexpr bool is_sub_layer_non_reference(std::uint8_t t) { return t < 16 && t % 2 == 0; }

// Reads the header from the unit's first two bytes; fails with
// "a NAL unit header could not be read".
DecodeResult<NalHeader> read_nal_header(BitReader& reader);

}  // namespace corvantine::decoder
