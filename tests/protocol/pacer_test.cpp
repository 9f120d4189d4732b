// Playout pacing: the worked numbers of a 30 and a 60 frames-a-second stream on
// an OBS clock that has run for weeks, and properties over random arrivals
// checked against a plain model of the windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "protocol/pacing/pacer.h"

namespace corvantine::protocol {
namespace {

// Three weeks of OBS uptime, in microseconds.
constexpr std::uint64_t kWeeks = 3ull * 7 * 24 * 3600 * 1'000'000;

struct FloorCase {
    std::uint32_t fps;
    std::int64_t floor;
};

TEST(PacerFloor, OneFrameIntervalRoundedToTheNearestMicrosecond) {
    for (const FloorCase& c : {FloorCase{0, 1'000'000}, FloorCase{1, 1'000'000}, FloorCase{4, 250'000},
                               FloorCase{5, 200'000}, FloorCase{24, 41'667}, FloorCase{25, 40'000},
                               FloorCase{29, 34'483}, FloorCase{30, 33'333}, FloorCase{50, 20'000},
                               FloorCase{60, 16'667}, FloorCase{120, 8'333}, FloorCase{240, 4'167},
                               FloorCase{65'535, 15}}) {
        EXPECT_EQ(Pacer::frame_interval_us(c.fps), c.floor) << c.fps << " fps";
    }
}

// A receiver clock closer to its end than either window is long: the windows
// are measured by differences, so nothing wraps out of them early.
TEST(Pacer, WindowsHoldNearTheEndOfTheClock) {
    const std::uint64_t start = std::numeric_limits<std::uint64_t>::max() - 1'500'000;
    Pacer pacer(33'333);
    std::uint64_t t = start;
    pacer.observe(t, 10);  // the smallest value, kept for 2 s
    t += 150'000;          // a late frame: the delay rises to 150,000 - 33,333
    pacer.observe(t, 50);
    for (int i = 0; i < 30; ++i) {
        t += 33'333;
        pacer.observe(t, 50);
    }
    // One second on: the smallest value and the largest gap are both in their windows.
    EXPECT_EQ(pacer.estimate(), 10 + 116'667);
}

TEST(Pacer, NothingBeforeTheFirstFrameThenItsValuePlusTheFloor) {
    Pacer pacer(33'333);
    EXPECT_FALSE(pacer.estimate());
    // The camera's clock is far behind OBS's after weeks of uptime.
    const std::uint64_t arrival = kWeeks + 123;
    const std::uint64_t capture = 40'000'000'000;
    pacer.observe(arrival, static_cast<std::int64_t>(arrival - capture));
    ASSERT_TRUE(pacer.estimate());
    EXPECT_EQ(*pacer.estimate(), static_cast<std::int64_t>(arrival - capture) + 33'333);
    EXPECT_EQ(capture + static_cast<std::uint64_t>(*pacer.estimate()), arrival + 33'333) << "due one frame after arrival";
    EXPECT_EQ(pacer.delay(), 33'333);
}

TEST(Pacer, CameraClockAheadOfObsGivesNegativeOffsets) {
    Pacer pacer(16'667);
    pacer.observe(kWeeks, -5'000'000'000);
    EXPECT_EQ(pacer.estimate(), -5'000'000'000 + 16'667);
}

// A 30 fps stream on a steady 33,333 us cadence; one arrival comes 150 ms
// after the previous one. Rows: arrivals after that late one, and the delay.
struct DelayRow {
    int after_gap;
    std::int64_t delay;
};

TEST(Pacer, LateArrivalRaisesTheDelayAtOnceAndItFallsBackAfterAMinute) {
    Pacer pacer(33'333);
    std::uint64_t t = kWeeks;
    for (int i = 0; i < 30; ++i, t += 33'333) pacer.observe(t, 1'000);
    EXPECT_EQ(pacer.delay(), 33'333) << "steady arrivals keep the floor";
    t += 150'000 - 33'333;
    pacer.observe(t, 1'000);
    EXPECT_EQ(pacer.delay(), 116'667) << "150,000 - 33,333";

    // The late arrival leaves the 60 s window with the 1801st arrival after it
    // (1800 x 33,333 < 60,000,000); from then on each arrival takes off
    // 33,333 x 5,000 / 1,000,000 = 166.665, rounded toward zero: 166.
    const std::vector<DelayRow> rows = {{1, 116'667},    {1'000, 116'667}, {1'800, 116'667},
                                        {1'801, 116'501}, {1'802, 116'335}, {1'900, 116'667 - 100 * 166},
                                        {2'302, 33'335},  {2'303, 33'333},  {2'400, 33'333}};
    int done = 0;
    for (const DelayRow& row : rows) {
        for (; done < row.after_gap; ++done) {
            t += 33'333;
            pacer.observe(t, 1'000);
        }
        EXPECT_EQ(pacer.delay(), row.delay) << row.after_gap << " arrivals after the late one";
        EXPECT_EQ(pacer.estimate(), 1'000 + row.delay);
    }
}

TEST(Pacer, SixtyFramesASecondDecays83PerArrival) {
    Pacer pacer(16'667);
    std::uint64_t t = kWeeks;
    pacer.observe(t, 0);
    t += 100'000;
    pacer.observe(t, 0);
    EXPECT_EQ(pacer.delay(), 100'000 - 16'667);
    // Past the window: 16,667 x 5,000 / 1,000,000 = 83.335, so 83 a frame.
    std::int64_t before = 0;
    for (int i = 0; i < 3'600; ++i) {
        before = pacer.delay();
        t += 16'667;
        pacer.observe(t, 0);
    }
    EXPECT_EQ(before - pacer.delay(), 83);
}

struct CapCase {
    std::int64_t floor;
    std::uint64_t gap;
    std::int64_t delay;
};

TEST(Pacer, GapMinusFloorCappedAt200000AndNeverBelowTheFloor) {
    for (const CapCase& c : {CapCase{33'333, 500'000, 200'000}, CapCase{33'333, 233'333, 200'000},
                             CapCase{33'333, 233'332, 199'999}, CapCase{33'333, 50'000, 33'333},
                             CapCase{33'333, 0, 33'333}, CapCase{200'000, 300'000, 200'000},
                             CapCase{200'000, 10'000'000, 200'000}, CapCase{16'667, 40'000, 23'333},
                             CapCase{16'667, std::numeric_limits<std::uint64_t>::max() / 2, 200'000}}) {
        Pacer pacer(c.floor);
        pacer.observe(kWeeks, 0);
        pacer.observe(kWeeks + c.gap, 0);
        EXPECT_EQ(pacer.delay(), c.delay) << "floor " << c.floor << ", gap " << c.gap;
    }
}

TEST(Pacer, ArrivalBeforeThePreviousCountsAsNoGap) {
    Pacer pacer(33'333);
    pacer.observe(kWeeks + 1'000'000, 0);
    pacer.observe(kWeeks, 0);
    EXPECT_EQ(pacer.delay(), 33'333);
}

TEST(Pacer, SmallestValueOfTheLastTwoSecondsCounts) {
    Pacer pacer(33'333);
    const std::uint64_t start = kWeeks;
    std::uint64_t t = start;
    for (; t < start + 1'000'000; t += 33'333) pacer.observe(t, 50'000);
    const std::uint64_t early_at = t;
    pacer.observe(early_at, 10'000);  // one frame that came through unusually fast
    for (t += 33'333; t < early_at + 2'000'000; t += 33'333) {
        pacer.observe(t, 50'000);
        ASSERT_EQ(pacer.estimate(), 10'000 + 33'333) << t - early_at << " us after the early frame";
    }
    pacer.observe(early_at + 2'000'000, 50'000);
    EXPECT_EQ(pacer.estimate(), 50'000 + 33'333) << "gone exactly 2 s after it arrived";
}

TEST(Pacer, ExtremeValuesFromTheWireSaturateTheEstimate) {
    Pacer high(200'000);
    high.observe(kWeeks, std::numeric_limits<std::int64_t>::max() - 5);
    EXPECT_EQ(high.estimate(), std::numeric_limits<std::int64_t>::max());
    Pacer low(16'667);
    low.observe(kWeeks, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(low.estimate(), std::numeric_limits<std::int64_t>::min() + 16'667);
}

// Random arrival sequences with steady stretches, jitter, bursts and long
// stalls; each step is checked against windows recomputed from the history.
struct Observed {
    std::uint64_t arrival;
    std::int64_t value;
    std::uint64_t gap;
};

TEST(PacerProperties, DelayStaysInRangeRisesOnlyWithALargerGapAndFallsNoFasterThanTheDecay) {
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
        std::mt19937_64 random(seed);
        const std::uint32_t fps = std::uniform_int_distribution<std::uint32_t>(5, 240)(random);
        const std::int64_t floor = Pacer::frame_interval_us(fps);
        Pacer pacer(floor);
        std::vector<Observed> history;
        std::uint64_t t = kWeeks + random() % 1'000'000'000;
        std::int64_t previous_delay = 0;
        for (int step = 0; step < 2'500; ++step) {
            const unsigned kind = random() % 100;
            std::uint64_t advance = static_cast<std::uint64_t>(floor);
            if (kind < 10) advance = 0;                                  // burst
            else if (kind < 60) advance = static_cast<std::uint64_t>(floor) / 2 + random() % (2 * static_cast<std::uint64_t>(floor));
            else if (kind < 63) advance = random() % 1'500'000;          // stall
            else if (kind < 64) advance = 30'000'000 + random() % 40'000'000;  // long silence
            t += advance;
            const std::int64_t value = 20'000 + static_cast<std::int64_t>(random() % 80'000);
            const std::uint64_t gap = history.empty() ? 0 : t - history.back().arrival;
            pacer.observe(t, value);
            const std::int64_t delay = pacer.delay();
            ASSERT_GE(delay, floor) << "seed " << seed << " step " << step;
            ASSERT_LE(delay, 200'000) << "seed " << seed << " step " << step;

            if (!history.empty()) {
                std::uint64_t window_max = 0;
                for (auto o = history.rbegin(); o != history.rend() && o->arrival + 60'000'000 > t; ++o) {
                    window_max = std::max(window_max, o->gap);
                }
                if (delay > previous_delay) {
                    ASSERT_GT(gap, window_max) << "seed " << seed << " step " << step << ": rose without a larger gap";
                }
                const std::uint64_t elapsed = t - history.back().arrival;
                const auto allowed = static_cast<std::int64_t>(elapsed * 5'000 / 1'000'000);
                ASSERT_LE(previous_delay - delay, allowed) << "seed " << seed << " step " << step;
            }
            history.push_back({t, value, gap});

            std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
            for (auto o = history.rbegin(); o != history.rend() && o->arrival + 2'000'000 > t; ++o) {
                smallest = std::min(smallest, o->value);
            }
            ASSERT_EQ(pacer.estimate(), smallest + delay) << "seed " << seed << " step " << step;
            previous_delay = delay;
        }
    }
}

}  // namespace
}  // namespace corvantine::protocol
