#pragma once
// Reading, checking and keeping the stream's parameter sets by id.

#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include "decoder/decode_error.h"
#include "decoder/hevc/bit_reader.h"
#include "decoder/hevc/sets/pps.h"
#include "decoder/hevc/sets/sps.h"

namespace corvantine::decoder {

using ParameterSet = std::variant<std::unique_ptr<Sps>, std::unique_ptr<Pps>>;

struct ParameterSetTable {
    std::array<std::unique_ptr<Pps>, 64> pps;  // by pps_pic_parameter_set_id
    std::array<std::unique_ptr<Sps>, 16> sps;  // by sps_seq_parameter_set_id
    // Read into first and swapped into place once accepted, so that a set sent
    // again reuses the storage of the one it replaces.
    std::unique_ptr<Sps> spare_sps;
    std::unique_ptr<Pps> spare_pps;
};

// An SPS (type 33) read and checked, or a PPS (type 34) read; the reader stands
// just behind the NAL unit header.
DecodeResult<ParameterSet> parse_parameter_set(std::uint8_t nal_unit_type, BitReader& reader, bool any_size);

// Puts the set into the slot of its id, dropping the one it replaces.
void store_parameter_set(ParameterSetTable& table, ParameterSet set);

// parse_parameter_set, then store_parameter_set when it passed; a refused or
// unreadable set leaves the table as it was.
Result<void, DecodeError> accept_parameter_set(ParameterSetTable& table, std::uint8_t nal_unit_type,
                                               BitReader& reader, bool any_size);

}  // namespace corvantine::decoder
