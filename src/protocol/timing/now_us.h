#pragma once

#include <cstdint>

namespace corvantine::protocol {

// The camera links' clock: microseconds of the monotonic clock since the first
// call in the process, plus 1,000,000, so that no value is 0 (a time of 0 on the
// wire means no time). Callable from any thread; never decreases.
std::uint64_t now_us();

}  // namespace corvantine::protocol
