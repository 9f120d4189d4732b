#pragma once
// The SPS rewritten so that its VUI signals BT.709 limited range, the only
// pictures the receivers decode.

#include <string>

#include "common/result.h"
#include "plugin/send/encode/hevc/parameter_sets.h"

namespace corvantine::send {

// The same sets when the SPS already says so, else with a rewritten SPS; every
// field but the colour ones is kept bit for bit.
Result<ParameterSets, std::string> mark_sps_bt709(ParameterSets sets);

}  // namespace corvantine::send
