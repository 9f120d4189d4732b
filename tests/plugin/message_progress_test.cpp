// The progress rule of a begun message, on timelines of what a reader took in
// and when it judged: links as slow as the rule allows, and slower; TCP's
// bursts; a reader busy elsewhere; control frames between fragments; a new
// message after a whole one.

#include "plugin/socket/message_progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using corvantine::plugin::MessageProgress;

// One judgement: at this time the begun message held this many bytes; `ended`:
// a whole message was handed out just before.
struct Judged {
    std::uint64_t at_us;
    std::uint64_t bytes;
    bool ended = false;
};

// The index of the first judgement that found the message stalled, if any.
std::optional<std::size_t> first_stall(const std::vector<Judged>& timeline) {
    MessageProgress progress;
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        if (timeline[i].ended) progress.ended();
        if (!progress.keeps_up(timeline[i].bytes, timeline[i].at_us)) return i;
    }
    return std::nullopt;
}

constexpr std::uint64_t kMsInUs = 1000;
constexpr std::uint64_t kSecondInUs = 1'000'000;
constexpr std::uint64_t kLargestFrame = 8 * 1024 * 1024 + 10;  // an 8 MiB message's frame

// A link of `bytes_per_second` that hands TCP segments over in bursts every
// `burst_us`, read by a watch that judges once a second and after each burst,
// until the message of `total` bytes is whole (never judged then).
std::vector<Judged> paced_link(std::uint64_t bytes_per_second, std::uint64_t burst_us, std::uint64_t total) {
    std::vector<Judged> timeline;
    std::uint64_t next_burst = 0;
    std::uint64_t next_tick = kSecondInUs;
    for (;;) {
        const std::uint64_t at = std::min(next_burst, next_tick);
        const std::uint64_t arrived = bytes_per_second * (at - at % burst_us) / kSecondInUs + 10;  // the header at 0
        if (arrived >= total) break;
        timeline.push_back({at, arrived});
        if (at == next_burst) next_burst += burst_us;
        if (at == next_tick) next_tick += kSecondInUs;
    }
    return timeline;
}

TEST(MessageProgress, HonestLinksKeepUpAndTricklesDoNot) {
    // A byte every 5 s after a header announcing 100 bytes, judged once a second.
    std::vector<Judged> trickle;
    for (std::uint64_t s = 0; s <= 30; ++s) trickle.push_back({s * kSecondInUs, 2 + s / 5});

    // A fragment of 1,000 bytes, then pings between it and the next fragment:
    // each ping adds its 2 bytes until it is handed out, and none is progress.
    std::vector<Judged> pings = {{0, 1000}};
    for (std::uint64_t t = 300 * kMsInUs; t <= 10 * kSecondInUs; t += 300 * kMsInUs) {
        pings.push_back({t, 1001});
        pings.push_back({t + 1, 1000});
    }

    // A reader that took in a header, then was busy for 5 s: what came meanwhile
    // is counted when it next reads. Then it is busy again and little came.
    const std::vector<Judged> busy_reader = {{0, 10}, {5 * kSecondInUs, 10 + 65536}, {9 * kSecondInUs, 10 + 65536 + 100}};

    // A message handed out whole at 2.5 s, the next one's header behind it: the
    // next one's windows start with it, not with the message before.
    const std::vector<Judged> next_message = {
        {0, 10}, {1 * kSecondInUs, 20000}, {2500 * kMsInUs, 10, true}, {4400 * kMsInUs, 10}, {4600 * kMsInUs, 10}};

    struct Case {
        std::string what;
        std::vector<Judged> timeline;
        std::optional<std::size_t> stalls_at;
    };
    const Case cases[] = {
        {"a trickle fails at the first judgement 2 s after its header", trickle, 2},
        {"1 Mbit/s in 64 KiB bursts carries 8 MiB", paced_link(125'000, 524 * kMsInUs, kLargestFrame), std::nullopt},
        {"1 Mbit/s in segments every 10 ms carries 8 MiB", paced_link(125'000, 10 * kMsInUs, kLargestFrame), std::nullopt},
        {"just above the rule, in one burst a second, for a minute", paced_link(8300, kSecondInUs, 60 * 8300),
         std::nullopt},
        {"just below the rule fails in its first window", paced_link(8000, kSecondInUs, 60 * 8000), 2},
        {"pings between fragments are no progress", pings, 13},
        {"a busy reader's delays do not count, a stall after them does", busy_reader, 2},
        {"a new message starts its own windows", next_message, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(first_stall(c.timeline), c.stalls_at) << c.what;
}

}  // namespace
