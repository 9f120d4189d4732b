#include "plugin/source/shifted_time.h"

#include <algorithm>
#include <limits>

namespace corvantine::plugin {

namespace {

constexpr std::uint64_t kMostUs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The largest time in microseconds whose nanoseconds fit 64 bits.
constexpr std::uint64_t kMostNsAsUs = std::numeric_limits<std::uint64_t>::max() / 1000;

}  // namespace

std::uint64_t shifted_time(std::uint64_t capture_us, std::int64_t delay_us) {
    if (delay_us >= 0) {
        const auto ahead = static_cast<std::uint64_t>(delay_us);
        return capture_us > kMostUs - ahead ? kMostUs : capture_us + ahead;
    }
    // The size of a negative delay, without negating the smallest value.
    const std::uint64_t back = static_cast<std::uint64_t>(-(delay_us + 1)) + 1;
    if (capture_us <= back) return 0;
    return std::min(capture_us - back, kMostUs);
}

std::uint64_t shifted_time_ns(std::uint64_t capture_us, std::int64_t delay_us) {
    return std::min(shifted_time(capture_us, delay_us), kMostNsAsUs) * 1000;
}

}  // namespace corvantine::plugin
