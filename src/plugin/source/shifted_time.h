#pragma once
// A capture time from the wire moved onto our clock by the playout delay. The
// capture time is outside input: any 64-bit value may come, so the sum is taken
// exactly and held to the range instead of overflowing or wrapping.

#include <cstdint>

namespace corvantine::plugin {

// capture_us + delay_us in microseconds: 0 when not positive, at most the
// largest signed 64-bit value.
std::uint64_t shifted_time(std::uint64_t capture_us, std::int64_t delay_us);

// The same time in nanoseconds, held to the largest that fits 64 bits.
std::uint64_t shifted_time_ns(std::uint64_t capture_us, std::int64_t delay_us);

}  // namespace corvantine::plugin
