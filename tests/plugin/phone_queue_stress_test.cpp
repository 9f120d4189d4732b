// One link feeding 1 to 4 watchers' queues at full speed while each watcher pops
// on its own thread and an OBS thread interrupts and flips the on-air flags, as
// under ThreadSanitizer in CI. Each watcher checks what it receives: frames in
// order, every frame of the configuration that came before it, and a gap only
// where the queue resumed with a configuration followed by a key frame.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_name.h"
#include "plugin/direct/phone_queue.h"

namespace corvantine::plugin {
namespace {

constexpr std::uint32_t kVideoFrames = 12'000;
constexpr std::uint32_t kKeyEvery = 30;
// Not on a key frame, so the frames between a new configuration and the next
// key frame are refused.
constexpr std::uint32_t kConfigurationEvery = 1'510;
// A watcher stops popping after this many messages until its queue overflows.
constexpr std::uint32_t kStallEvery = 1'000;

enum StressKind : std::uint8_t { kConfiguration = 1, kKey, kFrame, kSound };

// kind, epoch, then the frame's number within its track.
PhoneMessage message(StressKind kind, std::uint32_t epoch, std::uint32_t number) {
    std::vector<std::uint8_t> bytes(9);
    bytes[0] = kind;
    for (int i = 0; i < 4; ++i) {
        bytes[1 + i] = static_cast<std::uint8_t>(epoch >> (8 * i));
        bytes[5 + i] = static_cast<std::uint8_t>(number >> (8 * i));
    }
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

std::uint32_t field(const PhoneMessage& m, int at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>((*m)[at + i]) << (8 * i);
    return value;
}

struct WatcherSide {
    explicit WatcherSide(bool sound) : queue(std::make_shared<PhoneQueue>(sound)) {}
    std::shared_ptr<PhoneQueue> queue;
    std::atomic<std::uint32_t> overflows{0};
    // Filled by the watcher's own thread, read after it is joined.
    std::string fault;
    std::uint32_t resumed = 0;
    std::atomic<std::uint32_t> received{0};
    bool saw_closed = false;
};

// The link: configurations, key frames, frames and sound into every queue, as
// its connection thread does; the queues are closed when it ends.
// Answers how many turns some watcher was on air.
std::uint32_t run_link(std::vector<std::unique_ptr<WatcherSide>>& watchers, std::atomic<bool>& done) {
    name_this_thread("corvantine-direct");
    std::minstd_rand random(7);
    PhoneMessage configuration;
    std::uint32_t epoch = 0, sound = 0, on_air_turns = 0;
    for (std::uint32_t frame = 0; frame < kVideoFrames; ++frame) {
        if (frame % kConfigurationEvery == 0) {
            configuration = message(kConfiguration, ++epoch, 0);
            for (auto& w : watchers) w->queue->mark_awaiting_key_frame();
        }
        bool on_air = false;
        for (auto& w : watchers) on_air = on_air || w->queue->on_air();
        on_air_turns += on_air ? 1 : 0;
        const bool key = frame % kKeyEvery == 0;
        const PhoneMessage video = message(key ? kKey : kFrame, epoch, frame);
        for (auto& w : watchers) {
            if (w->queue->push_frame(configuration, video, key)) w->overflows.fetch_add(1);
        }
        if (frame % 2 == 0) {
            const PhoneMessage chunk = message(kSound, epoch, sound++);
            for (auto& w : watchers) {
                if (w->queue->wants_sound() && w->queue->push(chunk)) w->overflows.fetch_add(1);
            }
        }
        // Every watcher has the stream's start before it runs away from them.
        if (frame == 0) {
            for (auto& w : watchers) {
                while (w->received.load() < 2) std::this_thread::yield();
            }
        }
        // Now and then slower than the watchers, so that they wait.
        if (random() % 64 == 0) std::this_thread::yield();
    }
    for (auto& w : watchers) w->queue->close();
    done = true;
    return on_air_turns;
}

void run_watcher(WatcherSide& side, const std::atomic<bool>& link_done) {
    name_this_thread("corvantine-camera");
    PhoneQueue& queue = *side.queue;
    // What came last: 0 means nothing yet.
    std::uint32_t epoch = 0;
    std::int64_t last_video = -1, last_sound = -1;
    StressKind previous = kSound;
    bool after_configuration = false, resumed_since_sound = true;
    auto fail = [&side](const std::string& text) {
        if (side.fault.empty()) side.fault = text + " after " + std::to_string(side.received.load()) + " messages";
    };
    for (;;) {
        if (queue.size() > queue.limit()) fail("the queue holds more than its limit");
        const PhonePop popped = queue.pop(2'000);
        if (popped.closed) {
            side.saw_closed = !popped.message && queue.pop(0).closed;
            return;
        }
        if (!popped.message) continue;  // time-out or interrupt
        const std::uint32_t received = side.received.fetch_add(1) + 1;
        const auto kind = static_cast<StressKind>((*popped.message)[0]);
        const std::uint32_t message_epoch = field(popped.message, 1);
        const std::int64_t number = field(popped.message, 5);
        switch (kind) {
            case kConfiguration:
                if (message_epoch < epoch) fail("an older configuration came back");
                epoch = message_epoch;
                break;
            case kKey:
            case kFrame: {
                if (epoch == 0) fail("a frame came before any configuration");
                if (message_epoch != epoch) fail("a frame of another configuration than the one before it");
                if (number <= last_video) fail("video out of order");
                const bool resumes = kind == kKey && previous == kConfiguration;
                if (number != last_video + 1 && !resumes) fail("video frames lost without a resumption");
                if (resumes) {
                    ++side.resumed;
                    resumed_since_sound = true;
                }
                last_video = number;
                break;
            }
            case kSound:
                if (!queue.wants_sound()) fail("sound in a queue that plays none");
                if (number <= last_sound) fail("sound out of order");
                if (number != last_sound + 1 && !resumed_since_sound) fail("sound lost without a resumption");
                resumed_since_sound = false;
                last_sound = number;
                break;
            default: fail("a message nobody pushed");
        }
        // A watcher that falls behind right after a configuration may lose its
        // key frame; then another configuration comes first.
        if (after_configuration && kind != kKey && kind != kConfiguration) {
            fail("a configuration followed by neither a key frame nor a configuration");
        }
        after_configuration = kind == kConfiguration;
        previous = kind;
        if (received % kStallEvery == 0) {
            // Fall behind until the link finds this queue full.
            const std::uint32_t seen = side.overflows.load();
            while (side.overflows.load() == seen && !link_done) std::this_thread::yield();
        }
    }
}

class PhoneQueueStress : public ::testing::TestWithParam<int> {};

TEST_P(PhoneQueueStress, EveryWatcherResumesWithAConfigurationAndAKeyFrame) {
    std::vector<std::unique_ptr<WatcherSide>> watchers;
    // The second and fourth watcher play sound.
    for (int i = 0; i < GetParam(); ++i) watchers.push_back(std::make_unique<WatcherSide>(i % 2 == 1));
    std::atomic<bool> link_done{false};
    std::vector<std::thread> threads;
    for (auto& w : watchers) threads.emplace_back(run_watcher, std::ref(*w), std::cref(link_done));
    // OBS's thread: settings changes cut the connection, the on-air state flips.
    std::thread obs([&] {
        name_this_thread("obs-thread");
        for (std::uint32_t turn = 0; !link_done; ++turn) {
            PhoneQueue& queue = *watchers[turn % watchers.size()]->queue;
            queue.interrupt();
            queue.set_on_air(turn % 3 == 0);
            std::this_thread::yield();
        }
    });
    std::uint32_t on_air_turns = 0;
    std::thread link([&] { on_air_turns = run_link(watchers, link_done); });
    link.join();
    RecordProperty("on_air_turns", std::to_string(on_air_turns));
    obs.join();
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < watchers.size(); ++i) {
        const WatcherSide& w = *watchers[i];
        SCOPED_TRACE("watcher " + std::to_string(i));
        EXPECT_EQ(w.fault, "");
        EXPECT_TRUE(w.saw_closed);
        // Its stalls made the queue overflow; it began with a configuration and a key frame.
        EXPECT_GE(w.overflows.load(), 1u);
        EXPECT_GE(w.resumed, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(PhoneQueueStress, PhoneQueueStress, ::testing::Values(1, 2, 3, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_watchers"; });

}  // namespace
}  // namespace corvantine::plugin
