// The send picture's rate and placement rules, as numbers.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "plugin/send/capture/frame_stride.h"
#include "plugin/send/capture/placement.h"

namespace corvantine::send {
namespace {

// One row of the rate table: the output interval in nanoseconds, and the stride and rate that
// send_frame_stride should return for it.
struct StrideCase {
    const char* label;
    std::uint64_t interval_ns;
    std::uint64_t every;
    std::uint16_t fps;
};

// Prints the label instead of the struct's bytes in gtest failure messages.
void PrintTo(const StrideCase& c, std::ostream* out) { *out << c.label; }

class FrameStrideTable : public testing::TestWithParam<StrideCase> {};

// Each row checks both fields, and fps is the output rate divided by every: for fps144, 144 / 3
// gives 48, and for fps240, 240 / 4 gives 60.
TEST_P(FrameStrideTable, KeepsAtMostSixtyASecond) {
    const StrideCase& c = GetParam();
    const FrameStride stride = send_frame_stride(c.interval_ns);
    EXPECT_EQ(stride.every, c.every);
    EXPECT_EQ(stride.fps, c.fps);
}

// The name generator turns each label into the test name, so labels must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    OutputRates, FrameStrideTable,
    testing::Values(StrideCase{"fps60", 16'666'667, 1, 60}, StrideCase{"fps59_94", 16'683'350, 1, 60},
                    StrideCase{"fps50", 20'000'000, 1, 50}, StrideCase{"fps30", 33'333'333, 1, 30},
                    StrideCase{"fps24", 41'666'667, 1, 24}, StrideCase{"fps100", 10'000'000, 2, 50},
                    StrideCase{"fps120", 8'333'333, 2, 60}, StrideCase{"fps144", 6'944'444, 3, 48},
                    StrideCase{"fps240", 4'166'667, 4, 60},
                    // No interval at all is taken as 1 ns, not a division by zero.
                    StrideCase{"interval0", 0, 8'333'334, 120},
                    // A frame slower than a second is still one picture a second at least.
                    StrideCase{"fps0_5", 2'000'000'000, 1, 1},
                    StrideCase{"huge", UINT64_MAX, 1, 1}),
    [](const testing::TestParamInfo<StrideCase>& info) { return std::string(info.param.label); });

// One row of the placement table: the parent picture's size and the rectangle expected inside the
// 1920x1080 send picture.
struct PlacementCase {
    const char* label;
    std::uint32_t width;
    std::uint32_t height;
    Placement expected;
};

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.label; }

class PlacementTable : public testing::TestWithParam<PlacementCase> {};

// All four fields are compared, so a rounding change in any one of them fails the row.
TEST_P(PlacementTable, FitsCentredInTheSendPicture) {
    const PlacementCase& c = GetParam();
    const Placement got = send_placement(c.width, c.height);
    EXPECT_EQ(got.x, c.expected.x);
    EXPECT_EQ(got.y, c.expected.y);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
}

// Pictures are scaled to fit and centred: portrait 1080x1920 gives width 1080*1080/1920 = 607.5,
// rounded to 608, and x = (1920 - 608) / 2 = 656; 3840x1600 gives height 800 and y = (1080 - 800)
// / 2 = 140.
INSTANTIATE_TEST_SUITE_P(
    ParentSizes, PlacementTable,
    testing::Values(PlacementCase{"hd1080", 1920, 1080, {0, 0, 1920, 1080}},
                    PlacementCase{"hd720", 1280, 720, {0, 0, 1920, 1080}},
                    PlacementCase{"w1440x1080", 1440, 1080, {240, 0, 1440, 1080}},
                    PlacementCase{"vga", 640, 480, {240, 0, 1440, 1080}},
                    PlacementCase{"portrait", 1080, 1920, {656, 0, 608, 1080}},
                    PlacementCase{"w3840x1600", 3840, 1600, {0, 140, 1920, 800}},
                    PlacementCase{"one_pixel", 1, 1, {420, 0, 1080, 1080}},
                    // A zero side counts as one pixel.
                    PlacementCase{"zero", 0, 0, {420, 0, 1080, 1080}},
                    // So thin that the rounded width would be 0: one column stays.
                    PlacementCase{"thread", 1, 65535, {959, 0, 1, 1080}},
                    PlacementCase{"sliver", 65535, 1, {0, 539, 1920, 1}}),
    [](const testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvantine::send
