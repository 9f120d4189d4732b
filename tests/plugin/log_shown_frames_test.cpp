// The picture output's reports turned into timing lines: shown and dropped,
// in report order, unknown record ids ignored, and the spare buffers given to
// the decoder's pool or freed when the watch has none.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/source/log_shown_frames.h"
#include "timing_lines.h"

namespace corvantine::plugin {
namespace {

using test_support::ScratchLog;
using test_support::timing_due;
using test_support::unshown_line;

HandedFrames handed_ids(std::initializer_list<std::uint64_t> ids) {
    HandedFrames handed;
    for (std::uint64_t id : ids) handed.push_back({id, timing_due(static_cast<std::uint32_t>(id + 10), 1'000 * id)});
    return handed;
}

OutputRecord shown(std::uint64_t id, std::uint64_t shown_us, std::uint64_t tick_us) {
    return {OutputKind::shown, shown_us, tick_us, id};
}
OutputRecord dropped(std::uint64_t id) { return {OutputKind::dropped, 0, 0, id}; }

std::string shown_line(const FrameTiming& t, std::uint64_t shown_us, std::uint64_t tick_us) {
    std::string line = unshown_line(t);
    line.pop_back();
    return line + std::to_string(shown_us) + "," + std::to_string(tick_us);
}

std::vector<PictureBuffer> spares(std::size_t count, std::size_t bytes = 6) {
    std::vector<PictureBuffer> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back({PictureBytes(bytes, 1), 2, 2});
    return out;
}

TEST(LogShownFrames, LinesInReportOrderAndTheLastShownTime) {
    ScratchLog scratch;
    HandedFrames handed = handed_ids({0, 1, 2, 3, 4});
    std::vector<OutputRecord> records = {shown(0, 5'000, 4'990), dropped(1), shown(3, 7'000, 6'990), dropped(99),
                                         dropped(2)};
    std::vector<PictureBuffer> none;
    const auto last = log_shown_frames(handed, scratch.log, records, none, nullptr);
    EXPECT_EQ(last, 7'000u);
    EXPECT_TRUE(records.empty());
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed.front().record_id, 4u) << "no report yet";
    EXPECT_EQ(scratch.lines(),
              (std::vector<std::string>{shown_line(timing_due(10, 0), 5'000, 4'990), unshown_line(timing_due(11, 1'000)),
                                        shown_line(timing_due(13, 3'000), 7'000, 6'990),
                                        unshown_line(timing_due(12, 2'000))}));
}

TEST(LogShownFrames, ShownReportOfAForgottenPictureStillGivesTheShownTime) {
    ScratchLog scratch;
    HandedFrames handed;  // forgotten at a stream configuration
    std::vector<OutputRecord> records = {shown(8, 9'000, 8'990), dropped(9)};
    std::vector<PictureBuffer> none;
    EXPECT_EQ(log_shown_frames(handed, scratch.log, records, none, nullptr), 9'000u);
    EXPECT_TRUE(scratch.lines().empty());
}

TEST(LogShownFrames, NothingShownGivesNoTimeAndWorksWithoutALog) {
    HandedFrames handed = handed_ids({0, 1});
    std::vector<OutputRecord> records = {dropped(0)};
    std::vector<PictureBuffer> none;
    std::optional<TimingLog> no_log;
    EXPECT_FALSE(log_shown_frames(handed, no_log, records, none, nullptr));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed.front().record_id, 1u);
}

TEST(LogShownFrames, SparesGoToThePoolUpToFourOrAreFreedWithoutADecoder) {
    std::optional<TimingLog> no_log;
    HandedFrames handed;
    std::vector<OutputRecord> records;

    auto pool = std::make_shared<PayloadPool>();
    std::vector<PictureBuffer> five = spares(5);
    EXPECT_FALSE(log_shown_frames(handed, no_log, records, five, pool.get()));
    EXPECT_TRUE(five.empty());
    EXPECT_EQ(pool->spare_count(), 4u);
    EXPECT_EQ(pool->take().size(), 6u) << "the buffers themselves come back";

    std::vector<PictureBuffer> empty_one = spares(1, 0);
    empty_one[0].bytes = PictureBytes();
    auto fresh = std::make_shared<PayloadPool>();
    (void)log_shown_frames(handed, no_log, records, empty_one, fresh.get());
    EXPECT_EQ(fresh->spare_count(), 0u) << "a buffer without capacity is not kept";

    std::vector<PictureBuffer> two = spares(2);
    (void)log_shown_frames(handed, no_log, records, two, nullptr);
    EXPECT_TRUE(two.empty());
}

}  // namespace
}  // namespace corvantine::plugin
