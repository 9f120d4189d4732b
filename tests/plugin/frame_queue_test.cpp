// The frame queue's two trims on queues of read-back pictures: the worked
// examples, the entries that always stay, the budget after every push over
// random due times, and the timing line and pool buffer of every dropped picture.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugin/source/queue/frame_queue.h"
#include "plugin/source/queue/frame_queue_trims.h"
#include "timing_lines.h"

namespace corvantine::plugin {
namespace {

using test_support::frame_in_memory;
using test_support::ScratchLog;
using test_support::timing_due;
using test_support::unshown_line;

class FrameQueueTest : public testing::Test {
protected:
    void fill(const std::vector<std::uint64_t>& dues) {
        std::uint32_t seq = 0;
        for (std::uint64_t due : dues) queue.push_back(frame_in_memory(pool, seq++, due));
    }
    std::vector<std::uint64_t> dues() const {
        std::vector<std::uint64_t> out;
        for (std::size_t i = 0; i < queue.size(); ++i) out.push_back(queue[i].timing.due_us);
        return out;
    }

    PayloadPoolHandle pool = std::make_shared<PayloadPool>();
    FrameQueue queue;
    ScratchLog scratch;
};

struct GapSearch {
    std::vector<std::uint64_t> dues;
    std::size_t start, end;
    std::uint64_t best_gap;
    std::size_t best_index;
    GapChoice result;
};

TEST_F(FrameQueueTest, SmallestGapSearchKeepsTheLowestIndexOfEqualGaps) {
    for (const GapSearch& c : {
             GapSearch{{0, 10, 100, 105, 200}, 2, 4, 100, 1, {95, 2}},
             GapSearch{{0, 50, 100, 150, 200}, 2, 4, 100, 1, {100, 1}},
             GapSearch{{0, 50, 100, 150, 200}, 1, 4, UINT64_MAX, 0, {100, 1}},
             GapSearch{{0, 90, 100, 110, 200}, 1, 4, UINT64_MAX, 0, {20, 2}},
             GapSearch{{0, 10, 20, 30, 40}, 2, 4, 5, 1, {5, 1}},    // the given best holds
             GapSearch{{0, 10, 20, 30, 40}, 2, 2, 77, 9, {77, 9}},  // nothing searched
             GapSearch{{500, 10, 20}, 1, 2, UINT64_MAX, 0, {0, 1}},  // neighbours running backwards: 0
         }) {
        queue.drain();
        fill(c.dues);
        EXPECT_EQ(find_smallest_gap(queue, c.start, c.end, c.best_gap, c.best_index), c.result);
    }
}

struct ThinCase {
    std::vector<std::uint64_t> dues;
    std::size_t room;
    std::vector<std::uint64_t> kept;
};

TEST_F(FrameQueueTest, SmallestGapTrimThinsTheMiddleAndKeepsBothEnds) {
    for (const ThinCase& c : {
             ThinCase{{0, 10, 100, 105, 200}, 4, {0, 10, 105, 200}},  // 100's neighbours are 95 apart
             ThinCase{{0, 50, 100, 150, 200}, 4, {0, 100, 150, 200}},  // equal gaps: the lowest index
             ThinCase{{0, 10, 100, 105, 200}, 3, {0, 105, 200}},
             ThinCase{{0, 10, 100, 105, 200}, 0, {0, 200}},
             ThinCase{{0, 10, 100, 105, 200}, 5, {0, 10, 100, 105, 200}},
             ThinCase{{0, 200}, 0, {0, 200}},  // two entries are never thinned
             ThinCase{{7}, 0, {7}},
             ThinCase{{0, 16'667, 33'334, 33'334, 50'001, 66'668}, 4, {0, 33'334, 50'001, 66'668}},
         }) {
        queue.drain();
        fill(c.dues);
        trim_smallest_gaps(queue, c.room, scratch.log);
        EXPECT_EQ(dues(), c.kept) << "room " << c.room;
    }
}

struct LateCase {
    std::vector<std::uint64_t> dues;
    std::uint64_t now;
    std::vector<std::uint64_t> kept;
};

TEST_F(FrameQueueTest, LateHeadTrimDropsHeadsOvertakenByADueSuccessor) {
    for (const LateCase& c : {
             LateCase{{100, 200, 300}, 250, {200, 300}},
             LateCase{{100, 200, 300}, 300, {300}},
             LateCase{{100, 200, 300}, 199, {100, 200, 300}},
             LateCase{{100, 200, 300}, 200, {200, 300}},  // due at now counts as due
             LateCase{{100}, 1'000'000, {100}},           // a single overdue picture stays
             LateCase{{100, 100, 100, 400}, 100, {100, 400}},
         }) {
        queue.drain();
        fill(c.dues);
        trim_late_head(queue, c.now, scratch.log);
        EXPECT_EQ(dues(), c.kept) << "now " << c.now;
    }
}

TEST_F(FrameQueueTest, EveryDroppedPictureGetsAnUnshownLineAndItsBufferGoesBack) {
    fill({0, 10, 100, 105, 200});
    trim_late_head(queue, 50, scratch.log);  // drops 0
    trim_smallest_gaps(queue, 2, scratch.log);  // of 10, 100, 105, 200: drops 100, then 105
    EXPECT_EQ(dues(), (std::vector<std::uint64_t>{10, 200}));
    EXPECT_EQ(pool->spare_count(), 3u);
    drop_waiting_frames(queue, scratch.log);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(pool->spare_count(), 4u) << "the pool keeps at most four";
    EXPECT_EQ(scratch.lines(), (std::vector<std::string>{unshown_line(timing_due(0, 0)), unshown_line(timing_due(2, 100)),
                                                          unshown_line(timing_due(3, 105)), unshown_line(timing_due(1, 10)),
                                                          unshown_line(timing_due(4, 200))}));
}

TEST_F(FrameQueueTest, NeverAboveTheRoomAfterAPushAndTheNewestAlwaysStays) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        std::mt19937_64 random(seed);
        queue.drain();
        std::uint64_t now = 1'814'400'000'000;
        std::uint64_t due = now;
        for (std::uint32_t seq = 0; seq < 600; ++seq) {
            now += random() % 40'000;
            const unsigned jump = random() % 10;
            due = std::max(due, now) + (jump < 3 ? 0 : jump < 8 ? random() % 30'000 : random() % 300'000);
            const std::size_t room = random() % 14;
            queue.push_back(frame_in_memory(pool, seq, due));
            trim_late_head(queue, now, scratch.log);
            trim_smallest_gaps(queue, room, scratch.log);
            ASSERT_LE(queue.size(), std::max<std::size_t>(room, 2)) << "seed " << seed << " frame " << seq;
            ASSERT_EQ(queue.back().timing.seq, seq) << "seed " << seed;
            for (std::size_t i = 1; i < queue.size(); ++i) ASSERT_LE(queue[i - 1].timing.due_us, queue[i].timing.due_us);
            if (queue.size() >= 2) {
                ASSERT_GT(queue[1].timing.due_us, now) << "no due successor left behind a head";
            }
            // Keep the queue short-lived as the picture output would.
            if (random() % 4 == 0) queue.pop_front();
        }
    }
}

}  // namespace
}  // namespace corvantine::plugin
