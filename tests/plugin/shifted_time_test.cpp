// A wire capture time moved by the playout delay: ordinary sums exact, sums
// past either end held to the range (the sanitizer build traps any overflow),
// and the nanoseconds given to OBS's sound held to what fits 64 bits.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "plugin/source/shifted_time.h"

namespace corvantine::plugin {
namespace {

constexpr std::uint64_t kMaxU = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxI = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kTopU = static_cast<std::uint64_t>(kMaxI);
constexpr std::uint64_t kTopNs = kMaxU / 1000 * 1000;

struct Case {
    const char* label;
    std::uint64_t capture_us;
    std::int64_t delay_us;
    std::uint64_t us;
    std::uint64_t ns;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class ShiftedTime : public testing::TestWithParam<Case> {};

TEST_P(ShiftedTime, SumHeldToRange) {
    const Case& c = GetParam();
    EXPECT_EQ(shifted_time(c.capture_us, c.delay_us), c.us);
    EXPECT_EQ(shifted_time_ns(c.capture_us, c.delay_us), c.ns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShiftedTime,
    testing::Values(
        Case{"later", 1'000'000, 150'000, 1'150'000, 1'150'000'000},
        Case{"earlier", 1'000'000, -150'000, 850'000, 850'000'000},
        Case{"no_delay", 42, 0, 42, 42'000},
        Case{"sum_zero", 150'000, -150'000, 0, 0},
        Case{"before_zero", 100, -150'000, 0, 0},
        // Past the signed top: a capture time there is no small or negative time.
        Case{"capture_max", kMaxU, 0, kTopU, kTopNs},
        Case{"capture_max_plus", kMaxU, 150'000, kTopU, kTopNs},
        Case{"capture_max_minus", kMaxU, -150'000, kTopU, kTopNs},
        Case{"capture_max_delay_max", kMaxU, kMaxI, kTopU, kTopNs},
        Case{"capture_max_delay_min", kMaxU, kMinI, kTopU, kTopNs},
        Case{"signed_top_plus_one", kTopU, 1, kTopU, kTopNs},
        Case{"signed_top_exact", kTopU - 150'000, 150'000, kTopU, kTopNs},
        Case{"signed_top_minus", kTopU, -1, kTopU - 1, kTopNs},
        Case{"delay_min", 0, kMinI, 0, 0},
        Case{"delay_min_large_capture", kTopU, kMinI, 0, 0},
        Case{"delay_max", 0, kMaxI, kTopU, kTopNs},
        // The nanoseconds: the last microsecond that fits, and the first that does not.
        Case{"ns_last_fitting", kMaxU / 1000, 0, kMaxU / 1000, kTopNs},
        Case{"ns_first_over", kMaxU / 1000 + 1, 0, kMaxU / 1000 + 1, kTopNs},
        Case{"ns_over_by_delay", kMaxU / 1000 - 10, 20, kMaxU / 1000 + 10, kTopNs}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvantine::plugin
