// The hand-off's pick rule, its drain and its fixed room.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/handoff/handoff.h"

namespace corvantine::plugin {
namespace {

constexpr std::uint64_t k60 = 16'667, k120 = 8'333;

HandoffEntry entry(std::uint64_t id, std::uint64_t due, bool hold = false) {
    return HandoffEntry{PictureBuffer{PictureBytes{static_cast<std::uint8_t>(id)}, 1, 1}, id, due, hold};
}

void queue_all(Handoff& handoff, const std::vector<std::uint64_t>& dues, std::uint64_t first_id = 0) {
    for (std::size_t i = 0; i < dues.size(); ++i) {
        HandoffEntry e = entry(first_id + i, dues[i]);
        ASSERT_TRUE(handoff.queue(e));
    }
}

std::vector<std::uint64_t> queued_dues(const Handoff& handoff) {
    std::vector<std::uint64_t> dues;
    for (const HandoffEntry& e : handoff.entries()) dues.push_back(e.due_us);
    return dues;
}

std::vector<OutputRecord> dropped(std::initializer_list<std::uint64_t> ids) {
    std::vector<OutputRecord> records;
    for (std::uint64_t id : ids) records.push_back({OutputKind::dropped, 0, 0, id});
    return records;
}

struct LastPick {
    std::uint64_t due, tick;
};

struct PickCase {
    const char* label;
    std::uint64_t interval;
    std::optional<LastPick> last;
    std::vector<std::uint64_t> dues;  // record ids 0, 1, ...
    std::uint64_t tick;
    std::optional<std::uint64_t> picked;  // its due time
    std::vector<std::uint64_t> remaining;
    std::vector<std::uint64_t> dropped_ids;
    friend void PrintTo(const PickCase& c, std::ostream* os) { *os << c.label; }
};

const PickCase kPickCases[] = {
    // Nothing picked before: the last entry already due.
    {"first_pick_latest_due", k60, std::nullopt, {100, 200, 300}, 250, 200, {300}, {0}},
    {"first_pick_all_due", k60, std::nullopt, {100, 200, 300}, 300, 300, {}, {0, 1}},
    {"first_pick_nothing_due", k60, std::nullopt, {300}, 250, std::nullopt, {300}, {}},
    {"first_pick_empty", k60, std::nullopt, {}, 250, std::nullopt, {}, {}},
    // L = 1000, T = 1000, I = 16,667: E = 17,667 and the tolerance 3000.
    {"due_one_nearer_expected_than_next", k60, LastPick{1000, 1000}, {17000, 19000}, 17600, 17000, {19000}, {}},
    {"next_nearer_expected_than_due", k60, LastPick{1000, 1000}, {16000, 18000}, 17600, 18000, {}, {0}},
    {"tie_goes_to_the_due_one", k60, LastPick{1000, 1000}, {17000, 18334}, 17600, 17000, {18334}, {}},
    {"shown_early_within_tolerance", k60, LastPick{1000, 1000}, {18000}, 17600, 18000, {}, {}},
    {"early_at_tolerance_60", k60, LastPick{1000, 1000}, {20600}, 17600, 20600, {}, {}},
    {"beyond_tolerance_60", k60, LastPick{1000, 1000}, {20601}, 17600, std::nullopt, {20601}, {}},
    // I = 8,333: the tolerance is 2083.
    {"early_at_tolerance_120", k120, LastPick{1000, 1000}, {11483}, 9400, 11483, {}, {}},
    {"beyond_tolerance_120", k120, LastPick{1000, 1000}, {11484}, 9400, std::nullopt, {11484}, {}},
    {"due_one_nearer_expected_120", k120, LastPick{1000, 1000}, {9300, 10500}, 9400, 9300, {10500}, {}},
    {"next_nearer_expected_120", k120, LastPick{1000, 1000}, {8000, 9500}, 9400, 9500, {}, {0}},
    // Early only while it is no further from the last pick than this tick is, plus half an interval.
    {"early_but_too_close_to_last", k60, LastPick{1000, 7000}, {19933}, 17600, std::nullopt, {19933}, {}},
    {"early_just_far_enough", k60, LastPick{1000, 7000}, {19932}, 17600, 19932, {}, {}},
    // Nothing within tolerance after the due one.
    {"due_long_ago_is_shown", k60, LastPick{1000, 1000}, {14000, 21000}, 17600, 14000, {21000}, {}},
    {"due_at_tolerance_ago_is_shown", k60, LastPick{1000, 10000}, {14600}, 17600, 14600, {}, {}},
    {"just_due_front_within_reach", k60, LastPick{1000, 10000}, {16933}, 17600, 16933, {}, {}},
    {"just_due_front_beyond_reach", k60, LastPick{1000, 10000}, {16934}, 17600, std::nullopt, {16934}, {}},
    {"just_due_after_an_older_nearer_expected", k60, LastPick{1000, 1000}, {17700, 19000}, 20000, 17700, {19000},
     {}},
    {"just_due_nearer_expected_than_older", k60, LastPick{1000, 1000}, {14000, 17000}, 17600, 17000, {}, {0}},
    {"just_due_tie_goes_to_the_later", k60, LastPick{1000, 1000}, {17167, 18167}, 20000, 18167, {}, {0}},
    {"nothing_due_nothing_near", k60, LastPick{1000, 1000}, {30000}, 17600, std::nullopt, {30000}, {}},
    {"every_earlier_one_dropped_front_first", k60, LastPick{1000, 1000}, {2000, 9000, 17600, 40000}, 17600, 17600,
     {40000}, {0, 1}},
};

class PickRule : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickRule, PicksTheEntryOfTheTick) {
    const PickCase& c = GetParam();
    Handoff handoff(c.interval);
    if (c.last) {
        HandoffEntry first = entry(99, c.last->due);
        ASSERT_TRUE(handoff.queue(first));
        auto picked = handoff.pick(c.last->tick, 0);
        ASSERT_TRUE(picked);
    }
    queue_all(handoff, c.dues);
    const auto picked = handoff.pick(c.tick, 0);
    ASSERT_EQ(picked.has_value(), c.picked.has_value());
    if (picked) {
        EXPECT_EQ(picked->due_us, *c.picked);
        // The picture travels with its entry.
        EXPECT_EQ(picked->picture.bytes, PictureBytes{static_cast<std::uint8_t>(picked->record_id)});
    }
    EXPECT_EQ(queued_dues(handoff), c.remaining);
    std::vector<PictureBuffer> spares;
    std::vector<OutputRecord> records;
    handoff.collect(spares, records);
    std::vector<OutputRecord> expected;
    for (std::uint64_t id : c.dropped_ids) expected.push_back({OutputKind::dropped, 0, 0, id});
    EXPECT_EQ(records, expected);
    ASSERT_EQ(spares.size(), c.dropped_ids.size());
    for (std::size_t i = 0; i < spares.size(); ++i) {
        EXPECT_EQ(spares[i].bytes, PictureBytes{static_cast<std::uint8_t>(c.dropped_ids[i])});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PickRule, ::testing::ValuesIn(kPickCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Handoff, IntervalAndTolerance) {
    struct {
        std::uint64_t made_with, interval, tolerance;
    } const cases[] = {{0, 16'667, 3000}, {16'667, 16'667, 3000}, {8'333, 8'333, 2083}, {10'000, 10'000, 2500}};
    for (const auto& c : cases) {
        Handoff handoff(c.made_with);
        EXPECT_EQ(handoff.interval(), c.interval) << c.made_with;
        EXPECT_EQ(handoff.tolerance(), c.tolerance) << c.made_with;
    }
    // A pick with an interval replaces the stored one; 0 keeps it.
    Handoff handoff(0);
    EXPECT_FALSE(handoff.pick(100, 8'333));
    EXPECT_EQ(handoff.interval(), 8'333u);
    EXPECT_FALSE(handoff.pick(200, 0));
    EXPECT_EQ(handoff.interval(), 8'333u);
}

// The interval given to the pick is the one the rule uses at that tick.
TEST(Handoff, ThePicksIntervalDecidesTheTolerance) {
    Handoff handoff(k60);
    HandoffEntry first = entry(9, 1000);
    ASSERT_TRUE(handoff.queue(first));
    ASSERT_TRUE(handoff.pick(1000, 0));
    queue_all(handoff, {11484});
    EXPECT_FALSE(handoff.pick(9400, k120));
}

TEST(Handoff, DrainDropsEverythingAndTheNextPickIsAFirstPick) {
    Handoff handoff(k60);
    HandoffEntry held = entry(9, 1000);
    ASSERT_TRUE(handoff.queue(held));
    ASSERT_TRUE(handoff.pick(10000, 0));
    handoff.set_held_report({9, 10000});
    queue_all(handoff, {17500, 30000, 40000});
    handoff.drain();
    EXPECT_TRUE(handoff.entries().empty());
    EXPECT_FALSE(handoff.held_report());
    std::vector<PictureBuffer> spares;
    std::vector<OutputRecord> records;
    handoff.collect(spares, records);
    EXPECT_EQ(records, dropped({0, 1, 2}));
    EXPECT_EQ(spares.size(), 3u);
    // With the last pick of (1000, 10000) this tick would wait for the next.
    queue_all(handoff, {17500}, 5);
    const auto picked = handoff.pick(17600, 0);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->record_id, 5u);
}

TEST(Handoff, RoomIsFourEntriesSixSparesAndThirtyTwoRecords) {
    Handoff handoff(k60);
    queue_all(handoff, {10, 20, 30, 40});
    HandoffEntry fifth = entry(4, 50);
    EXPECT_FALSE(handoff.queue(fifth));
    // The refused entry is left to the caller as it was.
    EXPECT_EQ(fifth.picture.bytes, PictureBytes{4});
    EXPECT_EQ(fifth.record_id, 4u);
    EXPECT_EQ(handoff.queued(), 4u);
    handoff.drain();
    handoff.recycle(PictureBuffer{PictureBytes{77}, 1, 1});
    for (std::uint64_t id = 10; id < 50; ++id) {
        HandoffEntry e = entry(id, id);
        ASSERT_TRUE(handoff.queue(e));
        handoff.drain();
    }
    std::vector<PictureBuffer> spares;
    std::vector<OutputRecord> records;
    handoff.collect(spares, records);
    // The first drain's four, the recycled one, then the first drained singly.
    std::vector<PictureBytes> kept;
    for (const PictureBuffer& spare : spares) kept.push_back(spare.bytes);
    EXPECT_EQ(kept, (std::vector<PictureBytes>{{0}, {1}, {2}, {3}, {77}, {10}}));
    ASSERT_EQ(records.size(), 32u);
    EXPECT_EQ(records.front().record_id, 0u);
    EXPECT_EQ(records.back().record_id, 37u);  // 4 drained first, then ids 10 to 37
    // Collecting leaves the room empty, and appends to what the caller has.
    handoff.record({OutputKind::shown, 5, 6, 7});
    handoff.collect(spares, records);
    EXPECT_EQ(records.size(), 33u);
    EXPECT_EQ(records.back(), (OutputRecord{OutputKind::shown, 5, 6, 7}));
    handoff.collect(spares, records);
    EXPECT_EQ(records.size(), 33u);
    EXPECT_EQ(spares.size(), 6u);
}

// Everything a source has out at once comes back before the worker collects:
// the four queued, the one a tick was showing meanwhile and a replay's held
// picture that the shown one replaced; the worker need not allocate again.
TEST(Handoff, KeepsEveryBufferASourceHasOutForTheWorker) {
    Handoff handoff(k60);
    constexpr std::uint64_t base = 100'000;
    queue_all(handoff, {base, base + k60, base + 2 * k60, base + 3 * k60});
    std::optional<HandoffEntry> shown = handoff.pick(base, k60);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->record_id, 0u);
    // The worker refilled the queue while the tick showed its pick.
    queue_all(handoff, {base + 4 * k60}, 4);
    EXPECT_EQ(handoff.queued(), 4u);
    handoff.recycle(PictureBuffer{PictureBytes{77}, 1, 1});
    handoff.recycle(std::move(shown->picture));
    // Ticks caught up with the rest.
    handoff.drain();
    std::vector<PictureBuffer> spares;
    std::vector<OutputRecord> records;
    handoff.collect(spares, records);
    EXPECT_EQ(spares.size(), 6u);
    EXPECT_EQ(records, dropped({1, 2, 3, 4}));
}

TEST(Handoff, CountsOnlyEntriesDueStrictlyAfter) {
    Handoff handoff(k60);
    queue_all(handoff, {100, 200, 200, 300});
    EXPECT_EQ(handoff.count_due_after(99), 4u);
    EXPECT_EQ(handoff.count_due_after(100), 3u);
    EXPECT_EQ(handoff.count_due_after(200), 1u);
    EXPECT_EQ(handoff.count_due_after(300), 0u);
}

}  // namespace
}  // namespace corvantine::plugin
