#include "protocol/timing/now_us.h"

#include <chrono>

namespace corvantine::protocol {

std::uint64_t now_us() {
    using Clock = std::chrono::steady_clock;
    // A function-local static is initialised exactly once, whichever thread comes first.
    static const Clock::time_point base = Clock::now();
    const auto elapsed = Clock::now() - base;
    const auto micros = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return static_cast<std::uint64_t>(micros) + 1'000'000;
}

}  // namespace corvantine::protocol
