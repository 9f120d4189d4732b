// The camera links' clock and the receiver's timing statistics, the latter
// against a plain reference computation over randomised streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "protocol/timing/now_us.h"
#include "protocol/timing/timing_stats.h"

namespace corvantine::protocol {
namespace {

TEST(NowUs, NeverZeroAndNeverDecreasingAcrossThreads) {
    EXPECT_GE(now_us(), 1'000'000u);
    // Each thread checks its reading against the latest one any thread published
    // before it read the clock.
    std::atomic<std::uint64_t> latest{0};
    std::atomic<int> decreases{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                const std::uint64_t seen = latest.load();
                const std::uint64_t now = now_us();
                if (now < seen) ++decreases;
                std::uint64_t expected = seen;
                while (expected < now && !latest.compare_exchange_weak(expected, now)) {
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(decreases.load(), 0);
}

FrameArrival video_arrival(std::uint64_t arrival, std::optional<std::int64_t> offset = std::nullopt,
                           std::uint64_t capture = 0) {
    return {Track::Video, capture, arrival, offset};
}

TEST(TimingStats, NoReportBeforeTheFirstFrameOrWithinHalfASecond) {
    TimingStats stats;
    EXPECT_FALSE(stats.report(10'000'000));
    stats.record_frame({Track::Sound, 0, 1'000'000, 0}, 0);
    EXPECT_FALSE(stats.report(10'000'000)) << "sound frames start nothing";
    stats.record_frame(video_arrival(1'000'000), 0);
    EXPECT_FALSE(stats.report(1'499'999));
    const auto report = stats.report(1'500'000);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->frames, 1u);
    EXPECT_EQ(report->largest_gap_us, 500'000u) << "the silence since the last frame counts";
    EXPECT_FALSE(stats.report(1'999'999)) << "a new interval began at the report";
}

TEST(TimingStats, PercentilesAreNearestRank) {
    struct Case {
        std::vector<std::int64_t> latencies;
        std::uint32_t p50;
        std::uint32_t p95;
    };
    std::vector<std::int64_t> one_to_twenty;
    for (int i = 20; i >= 1; --i) one_to_twenty.push_back(i);
    const Case cases[] = {
        {{700}, 700, 700},
        {{900, 300}, 300, 900},
        {one_to_twenty, 10, 19},
        {{-5, 10}, 0, 10},  // a negative latency reports as 0
        {{std::int64_t{5'000'000'000}}, std::numeric_limits<std::uint32_t>::max(),
         std::numeric_limits<std::uint32_t>::max()},
    };
    for (const auto& c : cases) {
        TimingStats stats;
        // arrival - (capture + offset) = latency, with capture 0 and arrival 1,000,000.
        for (const auto latency : c.latencies) stats.record_frame(video_arrival(1'000'000, 1'000'000 - latency), 0);
        const auto report = stats.report(2'000'000);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->p50_us, c.p50);
        EXPECT_EQ(report->p95_us, c.p95);
    }
}

TEST(TimingStats, SignalGrades) {
    struct Case {
        const char* why;
        std::uint64_t gap;      // between two frames
        std::uint32_t lost;     // before the second frame
        std::uint64_t silence;  // from the second frame to the report
        Signal signal;
    };
    const Case cases[] = {
        {"steady", 33'000, 0, 40'000, Signal::Good},
        {"a 60 ms silence", 60'000, 0, 10'000, Signal::Fair},
        {"exactly 50 ms", 50'000, 0, 50'000, Signal::Good},
        {"exactly 200 ms", 200'000, 0, 0, Signal::Fair},
        {"one lost frame", 10'000, 1, 10'000, Signal::Poor},
        {"silence of 300 ms before the report", 10'000, 0, 300'000, Signal::Poor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TimingStats stats;
        // Enough frames to pass the first half second with 10 ms gaps.
        std::uint64_t t = 1'000'000;
        for (int i = 0; i < 60; ++i) stats.record_frame(video_arrival(t += 10'000), 0);
        stats.record_frame(video_arrival(t + c.gap), c.lost);
        const auto report = stats.report(t + c.gap + c.silence);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->signal, c.signal);
    }
}

TEST(TimingStats, LossesAccumulateAcrossReportsAndSaturate) {
    TimingStats stats;
    stats.record_frame(video_arrival(1'000'000), 3);
    ASSERT_EQ(stats.report(1'600'000)->lost_total, 3u);
    stats.record_frame(video_arrival(1'610'000), 0);
    const auto second = stats.report(2'200'000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->lost_total, 3u);
    EXPECT_EQ(second->signal, Signal::Poor) << "590 ms since the last frame";
    for (int i = 0; i < 3; ++i) stats.record_frame(video_arrival(2'300'000), std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(stats.report(3'000'000)->lost_total, std::numeric_limits<std::uint32_t>::max());
}

TEST(TimingStats, FramesWithoutClockOffsetGiveNoLatency) {
    TimingStats stats;
    stats.record_frame(video_arrival(1'000'000), 0);
    stats.record_frame(video_arrival(1'020'000), 0);
    const auto report = stats.report(1'520'000);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->frames, 2u);
    EXPECT_FALSE(report->p50_us);
    EXPECT_FALSE(report->p95_us);
}

TEST(TimingStats, LatencyAtTheClocksCornersIsHeldToTheSignedRange) {
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::uint64_t arrival, capture;
        std::int64_t offset;
        std::int64_t latency;
    };
    const Case cases[] = {
        {2'000'000, 1'000'000, 250'000, 750'000},
        {1'000'000, 2'000'000, -250'000, -750'000},
        {kTop, 0, 0, kMax},                     // 2^64 - 1
        {kTop, 0, -1, kMax},                    // 2^64, where wrapping gave 0
        {1, kTop, 0, kMin},                     // -(2^64 - 2), where wrapping gave 2
        {0, 0, kMin, kMax},                     // 2^63
        {0, 0, kMax, -kMax},
        {kTop, kTop, kMin, kMax},
        {0, static_cast<std::uint64_t>(kMax), 1, kMin},  // -2^63 exactly
        {0, static_cast<std::uint64_t>(kMax) + 1, kMax, kMin},
        {static_cast<std::uint64_t>(kMax) + 10, 10, 0, kMax},
        {static_cast<std::uint64_t>(kMax) + 10, 10, 1, kMax - 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(latency_us(c.arrival, c.capture, c.offset), c.latency)
            << c.arrival << " " << c.capture << " " << c.offset;
    }
    // Through a report: a frame far late reads as the longest latency, one far
    // early as none.
    TimingStats stats;
    stats.record_frame(video_arrival(kTop - 600'000, -1, 0), 0);
    stats.record_frame(video_arrival(kTop - 590'000, 0, kTop), 0);
    const auto report = stats.report(kTop - 10'000);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->p95_us, 0xffffffffu);
    EXPECT_EQ(report->p50_us, 0u);
}

TEST(TimingStats, FirstReportNearTheClocksEndDoesNotWrap) {
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    TimingStats stats;
    stats.record_frame(video_arrival(kTop - 100'000), 0);
    EXPECT_FALSE(stats.report(kTop)) << "only 100,000 us after the first frame";
    EXPECT_FALSE(stats.report(kTop - 200'000)) << "before the first frame";
    TimingStats later;
    later.record_frame(video_arrival(kTop - 500'000), 0);
    EXPECT_TRUE(later.report(kTop));
}

// The same statistics computed plainly from the list of frames of each interval.
struct Reference {
    struct Frame {
        std::uint64_t arrival;
        std::optional<std::int64_t> latency;
        std::uint32_t lost;
    };
    std::vector<Frame> interval;
    bool any = false;
    std::uint64_t last_arrival = 0;
    std::uint64_t interval_start = 0;
    std::uint64_t lost_total = 0;
    std::uint64_t gap_from_previous_interval = 0;

    void record(const FrameArrival& f, std::uint32_t lost) {
        if (f.track == Track::Sound) return;
        std::optional<std::int64_t> latency;
        if (f.clock_offset_us) {
            latency = static_cast<std::int64_t>(f.arrival_us) - static_cast<std::int64_t>(f.capture_us) -
                      *f.clock_offset_us;
        }
        if (!any) interval_start = f.arrival_us;
        if (any && interval.empty() && f.arrival_us > last_arrival) {
            gap_from_previous_interval = f.arrival_us - last_arrival;
        }
        interval.push_back({f.arrival_us, latency, lost});
        any = true;
        lost_total += lost;
        last_arrival = f.arrival_us;
    }

    static std::uint32_t rank(std::vector<std::int64_t> sorted, std::uint64_t numerator) {
        const std::uint64_t n = sorted.size();
        const std::uint64_t k = std::max<std::uint64_t>((numerator * n + 99) / 100, 1);
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(sorted[k - 1], 0, 0xffffffffLL));
    }

    std::optional<TimingReport> report(std::uint64_t now) {
        if (!any || now < interval_start + 500'000) return std::nullopt;
        TimingReport r;
        std::uint64_t gap = gap_from_previous_interval;
        std::uint64_t lost_interval = 0;
        std::vector<std::int64_t> latencies;
        for (std::size_t i = 0; i < interval.size(); ++i) {
            if (i > 0 && interval[i].arrival > interval[i - 1].arrival) {
                gap = std::max(gap, interval[i].arrival - interval[i - 1].arrival);
            }
            lost_interval += interval[i].lost;
            if (interval[i].latency) latencies.push_back(*interval[i].latency);
        }
        if (now > last_arrival) gap = std::max(gap, now - last_arrival);
        std::sort(latencies.begin(), latencies.end());
        if (!latencies.empty()) {
            r.p50_us = rank(latencies, 50);
            r.p95_us = rank(latencies, 95);
        }
        r.frames = static_cast<std::uint32_t>(interval.size());
        r.lost_total = static_cast<std::uint32_t>(std::min<std::uint64_t>(lost_total, 0xffffffff));
        r.largest_gap_us = static_cast<std::uint32_t>(std::min<std::uint64_t>(gap, 0xffffffff));
        r.signal = lost_interval == 0 && gap <= 50'000    ? Signal::Good
                   : lost_interval == 0 && gap <= 200'000 ? Signal::Fair
                                                          : Signal::Poor;
        interval.clear();
        gap_from_previous_interval = 0;
        interval_start = now;
        return r;
    }
};

TEST(TimingStats, MatchesAPlainComputationOnRandomStreams) {
    std::mt19937_64 random(99);
    int reports = 0;
    for (int stream = 0; stream < 50; ++stream) {
        TimingStats stats;
        Reference reference;
        // Late enough that a capture on the sender's clock never falls below 0.
        std::uint64_t now = 2'000'000'000 + random() % 1'000'000;
        const std::int64_t offset = static_cast<std::int64_t>(random() % 2'000'000'000) - 1'000'000'000;
        for (int step = 0; step < 400; ++step) {
            const auto choice = random() % 100;
            if (choice < 80) {
                // Arrivals mostly in order; now and then one that is earlier than the last.
                now += random() % 5 == 0 ? random() % 250'000 : random() % 40'000;
                const std::uint64_t arrival = random() % 50 == 0 ? now - std::min<std::uint64_t>(now, 5'000) : now;
                const std::uint64_t capture = static_cast<std::uint64_t>(static_cast<std::int64_t>(arrival) - offset) -
                                              random() % 200'000 + 20'000;
                const FrameArrival frame{random() % 6 == 0 ? Track::Sound : Track::Video, capture, arrival,
                                         random() % 4 == 0 ? std::nullopt : std::optional(offset)};
                const auto lost = static_cast<std::uint32_t>(random() % 30 == 0 ? random() % 5 : 0);
                stats.record_frame(frame, lost);
                reference.record(frame, lost);
            } else {
                now += random() % 300'000;
                const auto got = stats.report(now);
                const auto want = reference.report(now);
                ASSERT_EQ(got.has_value(), want.has_value()) << "stream " << stream << " step " << step;
                if (got) {
                    ++reports;
                    EXPECT_EQ(*got, *want) << "stream " << stream << " step " << step;
                }
            }
        }
    }
    EXPECT_GT(reports, 1000);
}

}  // namespace
}  // namespace corvantine::protocol
