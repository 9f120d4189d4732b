#pragma once
// Steps through scaling_list_data() so that an SPS that carries one can be read
// to its end and refused by its checks.

#include "decoder/hevc/bit_reader.h"

namespace corvantine::decoder {

// False when the data cannot be read.
bool parse_scaling_list_data(BitReader& reader);

}  // namespace corvantine::decoder
