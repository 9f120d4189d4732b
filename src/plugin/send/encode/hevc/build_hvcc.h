#pragma once
// The HEVC decoder configuration record (hvcC) of a camera stream.

#include <string>

#include "common/result.h"
#include "plugin/send/encode/hevc/parameter_sets.h"

namespace corvantine::send {

// One array each of VPS, SPS and PPS, lengths in 4 bytes.
Result<Bytes, std::string> build_hvcc(const ParameterSets& sets);

}  // namespace corvantine::send
