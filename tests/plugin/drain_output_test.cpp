// The watch's drain of its picture output. Each tick is called by hand at a
// chosen frame time, so every report is where the case put it: whatever the
// machine's speed, the ticks' own drops and the drain's are told apart.

#include <gtest/gtest.h>
#include <obs.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "async_test_source.h"
#include "obs_host.h"
#include "plugin/decode/d3d11/picture_output.h"
#include "plugin/source/drain_output.h"

namespace corvantine::plugin {
namespace {

constexpr std::uint64_t kInterval = 16'667;
constexpr std::uint64_t kStart = 1'000'000;

obs_source_t* drained_source() {
    test::register_async_test_source("corvantine_test_drained_source");
    return obs_source_create_private("corvantine_test_drained_source", "camera", nullptr);
}

enum class Emptying { blank, reset };

struct DrainCase {
    const char* label;
    Emptying emptying;
    // Three pictures are queued, due at the start, one interval later and six
    // intervals later; these ticks run before the drain.
    std::vector<std::uint64_t> ticks_us;
    std::uint64_t shown, before_pick, drained;
    friend void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.label; }
};

const DrainCase kDrainCases[] = {
    {"blank_with_no_tick", Emptying::blank, {}, 0, 0, 3},
    {"blank_after_a_tick_that_passed_one_over", Emptying::blank, {kStart + kInterval}, 1, 1, 1},
    {"blank_after_every_picture_was_due", Emptying::blank, {kStart, kStart + kInterval, kStart + 6 * kInterval}, 3, 0,
     0},
    {"reset_with_no_tick", Emptying::reset, {}, 0, 0, 3},
    {"reset_after_a_tick_that_passed_one_over", Emptying::reset, {kStart + kInterval}, 1, 1, 1},
    {"reset_after_every_picture_was_due", Emptying::reset, {kStart, kStart + kInterval, kStart + 6 * kInterval}, 3, 0,
     0},
};

class DrainPictureOutput : public ::testing::TestWithParam<DrainCase> {
protected:
    void SetUp() override {
        test::ObsHost::get();
        source_ = drained_source();
        ASSERT_NE(source_, nullptr);
        output_ = std::make_unique<PictureOutput>(source_, kInterval);
    }
    void TearDown() override {
        output_.reset();
        if (source_ != nullptr) test::ObsHost::release_and_wait(source_);
    }

    obs_source_t* source_ = nullptr;
    std::unique_ptr<PictureOutput> output_;
};

TEST_P(DrainPictureOutput, CountsTheTicksDropsAsTheirsAndTheRestUnderItsOwnRule) {
    const DrainCase& c = GetParam();
    const std::uint64_t due[] = {kStart, kStart + kInterval, kStart + 6 * kInterval};
    for (std::uint64_t id = 0; id < 3; ++id) {
        ASSERT_FALSE(queue_decoded_picture(*output_, id, due[id], false, PictureBuffer{PictureBytes(16 * 12, 0), 16, 8}));
    }
    for (const std::uint64_t tick_us : c.ticks_us) output_due_picture(*output_, tick_us * 1000, kInterval * 1000);

    std::vector<PictureBuffer> spares;
    std::vector<OutputRecord> records;
    DropCounts counts;
    std::uint64_t DropCounts::*const drain_rule =
        c.emptying == Emptying::blank ? &DropCounts::blanked : &DropCounts::restart_handed;
    drain_picture_output(*output_, spares, records, counts, drain_rule, [&] {
        if (c.emptying == Emptying::blank) {
            blank_source(*output_);
        } else {
            reset_output(*output_, spares, records);
        }
    });

    EXPECT_EQ(counts.shown, c.shown);
    EXPECT_EQ(counts.before_pick, c.before_pick);
    EXPECT_EQ(counts.*drain_rule, c.drained);
    // Nothing else is counted, and every picture has its one report and its buffer back.
    DropCounts only = counts;
    only.shown = only.before_pick = only.*drain_rule = 0;
    EXPECT_EQ(describe_drop_counts(only), describe_drop_counts(DropCounts{}));
    EXPECT_EQ(records.size(), 3u);
    EXPECT_EQ(spares.size(), 3u);
    EXPECT_EQ(waiting_picture_count(*output_), 0u);
    // A drain that finds the output empty counts nothing more.
    DropCounts again;
    records.clear();
    drain_picture_output(*output_, spares, records, again, &DropCounts::blanked, [&] { blank_source(*output_); });
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(describe_drop_counts(again), describe_drop_counts(DropCounts{}));
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainPictureOutput, ::testing::ValuesIn(kDrainCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvantine::plugin
