// A watcher's phone queue: its two limits, what an overflow and a new stream
// configuration do, and how close, interrupt and a time-out end a pop.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_name.h"
#include "plugin/direct/phone_queue.h"

namespace corvantine::plugin {
namespace {

// Entries are told apart by a letter: 'S' the stream configuration, 'K' a key
// frame, 'f' another video frame, 'a' a sound frame; then a running number.
PhoneMessage message(char letter, std::uint32_t number) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(letter), static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8)});
}

std::uint32_t number_of(const PhoneMessage& m) { return (*m)[1] | static_cast<std::uint32_t>((*m)[2]) << 8; }

std::string repeat(std::string head, std::size_t count, char letter) { return head + std::string(count, letter); }

enum class Op { sound, frame, key, key_without_configuration, mark };

struct FlowStep {
    Op op;
    std::size_t times;
    std::size_t overflows;  // how many of those pushes say they emptied the queue
};

struct FlowCase {
    const char* label;
    bool wants_sound;
    std::vector<FlowStep> steps;
    std::string queued;  // letters, oldest first
    friend void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.label; }
};

// The link's view: one configuration, and each push's answer counted.
struct Link {
    PhoneQueue& queue;
    PhoneMessage configuration = message('S', 0);
    std::uint32_t next = 1;

    std::size_t run(const FlowStep& step) {
        std::size_t overflows = 0;
        for (std::size_t i = 0; i < step.times; ++i) {
            bool overflowed = false;
            switch (step.op) {
                case Op::sound: overflowed = queue.push(message('a', next++)); break;
                case Op::frame: overflowed = queue.push_frame(configuration, message('f', next++), false); break;
                case Op::key: overflowed = queue.push_frame(configuration, message('K', next++), true); break;
                case Op::key_without_configuration:
                    overflowed = queue.push_frame(nullptr, message('K', next++), true);
                    break;
                case Op::mark: queue.mark_awaiting_key_frame(); break;
            }
            overflows += overflowed ? 1 : 0;
            EXPECT_LE(queue.size(), queue.limit());
        }
        return overflows;
    }
};

// Pops what waits without waiting; the configuration must be the link's very
// buffer and everything else must keep the order it was pushed in.
std::string drain(PhoneQueue& queue, const PhoneMessage& configuration) {
    std::string letters;
    std::uint32_t last = 0;
    for (;;) {
        const PhonePop popped = queue.pop(0);
        EXPECT_FALSE(popped.closed);
        if (!popped.message) return letters;
        const char letter = static_cast<char>((*popped.message)[0]);
        if (letter == 'S') {
            EXPECT_EQ(popped.message.get(), configuration.get());
        } else {
            EXPECT_GT(number_of(popped.message), last) << "out of order at " << letters.size();
            last = number_of(popped.message);
        }
        letters += letter;
    }
}

const FlowCase kFlowCases[] = {
    // A new queue waits for a key frame behind a configuration.
    {"new_queue_refuses_sound", false, {{Op::sound, 1, 0}}, ""},
    {"new_queue_refuses_other_frames", false, {{Op::frame, 3, 0}}, ""},
    {"new_queue_refuses_a_key_frame_without_configuration", false, {{Op::key_without_configuration, 1, 0}}, ""},
    {"new_queue_takes_the_configuration_then_the_key_frame", false, {{Op::frame, 1, 0}, {Op::key, 1, 0}}, "SK"},
    {"a_later_key_frame_enters_alone", false, {{Op::key, 1, 0}, {Op::frame, 1, 0}, {Op::key, 1, 0}}, "SKfK"},
    // The limits: 31 without sound, 55 with it; the push past the limit empties it.
    {"video_queue_holds_31", false, {{Op::key, 1, 0}, {Op::frame, 29, 0}}, repeat("SK", 29, 'f')},
    {"video_queue_32nd_frame_empties_it", false, {{Op::key, 1, 0}, {Op::frame, 30, 1}}, ""},
    {"video_queue_32nd_key_frame_empties_it", false, {{Op::key, 1, 0}, {Op::frame, 29, 0}, {Op::key, 1, 1}}, ""},
    {"sound_queue_holds_55", true, {{Op::key, 1, 0}, {Op::sound, 53, 0}}, repeat("SK", 53, 'a')},
    {"sound_queue_56th_sound_frame_empties_it", true, {{Op::key, 1, 0}, {Op::sound, 54, 1}}, ""},
    {"sound_queue_56th_video_frame_empties_it", true, {{Op::key, 1, 0}, {Op::sound, 53, 0}, {Op::frame, 1, 1}}, ""},
    // After an overflow only a key frame enters, behind the configuration.
    {"after_overflow_other_frames_and_sound_are_refused", true,
     {{Op::key, 1, 0}, {Op::sound, 54, 1}, {Op::sound, 3, 0}, {Op::frame, 3, 0}}, ""},
    {"after_overflow_the_key_frame_enters_with_the_configuration", false,
     {{Op::key, 1, 0}, {Op::frame, 30, 1}, {Op::frame, 1, 0}, {Op::key, 1, 0}, {Op::frame, 2, 0}}, "SKff"},
    {"refilled_after_overflow_it_overflows_again", false,
     {{Op::key, 1, 0}, {Op::frame, 30, 1}, {Op::key, 1, 0}, {Op::frame, 30, 1}}, ""},
    // A new configuration from the phone: what waits stays, the next key frame
    // enters with the configuration.
    {"mark_keeps_what_waits_and_refuses_until_a_key_frame", true,
     {{Op::key, 1, 0}, {Op::frame, 3, 0}, {Op::mark, 1, 0}, {Op::frame, 2, 0}, {Op::sound, 2, 0}, {Op::key, 1, 0}},
     "SKfffSK"},
    {"mark_on_a_new_queue_changes_nothing", false, {{Op::mark, 1, 0}, {Op::key, 1, 0}}, "SK"},
    {"marked_with_53_waiting_the_pair_fills_it_to_55", true,
     {{Op::key, 1, 0}, {Op::sound, 51, 0}, {Op::mark, 1, 0}, {Op::key, 1, 0}}, repeat("SK", 51, 'a') + "SK"},
    {"marked_with_54_waiting_the_pair_replaces_them", true,
     {{Op::key, 1, 0}, {Op::sound, 52, 0}, {Op::mark, 1, 0}, {Op::key, 1, 0}}, "SK"},
    {"marked_with_30_waiting_the_pair_replaces_them", false,
     {{Op::key, 1, 0}, {Op::frame, 28, 0}, {Op::mark, 1, 0}, {Op::key, 1, 0}}, "SK"},
    {"marked_with_29_waiting_the_pair_fills_it_to_31", false,
     {{Op::key, 1, 0}, {Op::frame, 27, 0}, {Op::mark, 1, 0}, {Op::key, 1, 0}}, repeat("SK", 27, 'f') + "SK"},
};

class QueueFlow : public ::testing::TestWithParam<FlowCase> {};

TEST_P(QueueFlow, HoldsWhatThePushesLeave) {
    const FlowCase& c = GetParam();
    PhoneQueue queue(c.wants_sound);
    Link link{queue};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(link.run(c.steps[i]), c.steps[i].overflows) << "step " << i;
    }
    EXPECT_EQ(queue.size(), c.queued.size());
    EXPECT_EQ(drain(queue, link.configuration), c.queued);
}

INSTANTIATE_TEST_SUITE_P(PhoneQueue, QueueFlow, ::testing::ValuesIn(kFlowCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PhoneQueue, NewQueueIsEmptyOffAirAndKeepsItsSoundChoice) {
    for (const bool sound : {false, true}) {
        PhoneQueue queue(sound);
        EXPECT_EQ(queue.wants_sound(), sound);
        EXPECT_EQ(queue.limit(), sound ? 55u : 31u);
        EXPECT_EQ(queue.size(), 0u);
        EXPECT_FALSE(queue.on_air());
        queue.set_on_air(true);
        EXPECT_TRUE(queue.on_air());
    }
}

TEST(PhoneQueue, OneBufferIsSharedByEveryQueueItWasPushedTo) {
    PhoneQueue with_sound(true), without(false);
    const PhoneMessage configuration = message('S', 0), key = message('K', 1), sound = message('a', 2);
    for (PhoneQueue* queue : {&with_sound, &without}) EXPECT_FALSE(queue->push_frame(configuration, key, true));
    EXPECT_FALSE(with_sound.push(sound));
    for (PhoneQueue* queue : {&with_sound, &without}) {
        EXPECT_EQ(queue->pop(0).message.get(), configuration.get());
        EXPECT_EQ(queue->pop(0).message.get(), key.get());
    }
    EXPECT_EQ(with_sound.pop(0).message.get(), sound.get());
    EXPECT_EQ(key.use_count(), 1);
}

// A queue holding S, K and f.
void fill_three(PhoneQueue& queue) {
    ASSERT_FALSE(queue.push_frame(message('S', 0), message('K', 1), true));
    ASSERT_FALSE(queue.push_frame(message('S', 0), message('f', 2), false));
}

TEST(PhoneQueueClose, HandsOutWhatWaitsThenSaysClosedOnEveryPop) {
    PhoneQueue queue(false);
    fill_three(queue);
    queue.close();
    for (const char letter : {'S', 'K', 'f'}) {
        const PhonePop popped = queue.pop(0);
        EXPECT_FALSE(popped.closed);
        ASSERT_TRUE(popped.message);
        EXPECT_EQ((*popped.message)[0], letter);
    }
    for (int i = 0; i < 3; ++i) {
        const PhonePop popped = queue.pop(60'000'000);  // never waits once closed and empty
        EXPECT_TRUE(popped.closed);
        EXPECT_FALSE(popped.message);
    }
}

TEST(PhoneQueueClose, WinsOverAnInterruptOnceEmpty) {
    PhoneQueue queue(false);
    queue.interrupt();
    queue.close();
    EXPECT_TRUE(queue.pop(60'000'000).closed);
}

// Pops on a thread of its own, as a source's worker does, and keeps what came.
class Watcher {
public:
    Watcher(PhoneQueue& queue, std::uint64_t timeout_us)
        : thread_([this, &queue, timeout_us] {
              name_this_thread("corvantine-camera");
              popped_ = queue.pop(timeout_us);
          }) {}
    PhonePop join() {
        thread_.join();
        return popped_;
    }

private:
    PhonePop popped_;
    std::thread thread_;
};

struct WakeCase {
    const char* label;
    std::function<void(PhoneQueue&)> act;
    bool closed;
    char letter;  // 0: no message
    friend void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.label; }
};

// Each wakes a pop with a time-out far longer than any test run; whether it
// comes before or after the pop begins, the answer is the same.
const WakeCase kWakeCases[] = {
    {"key_frame_on_a_new_queue", [](PhoneQueue& q) { q.push_frame(message('S', 0), message('K', 1), true); }, false,
     'S'},
    {"close", [](PhoneQueue& q) { q.close(); }, true, 0},
    {"interrupt", [](PhoneQueue& q) { q.interrupt(); }, false, 0},
};

class WaitingPop : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WaitingPop, EndsAtOnce) {
    for (const std::uint64_t timeout : {std::uint64_t{600'000'000}, UINT64_MAX}) {
        PhoneQueue queue(false);
        Watcher watcher(queue, timeout);
        GetParam().act(queue);
        const PhonePop popped = watcher.join();
        EXPECT_EQ(popped.closed, GetParam().closed);
        if (GetParam().letter == 0) {
            EXPECT_FALSE(popped.message);
        } else {
            ASSERT_TRUE(popped.message);
            EXPECT_EQ((*popped.message)[0], GetParam().letter);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PhoneQueue, WaitingPop, ::testing::ValuesIn(kWakeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PhoneQueue, AFrameIntoAnAcceptingQueueWakesTheWaitingPop) {
    PhoneQueue queue(true);
    fill_three(queue);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.pop(0).message);
    Watcher watcher(queue, 600'000'000);
    queue.push(message('a', 3));
    const PhonePop popped = watcher.join();
    ASSERT_TRUE(popped.message);
    EXPECT_EQ((*popped.message)[0], 'a');
}

TEST(PhoneQueueInterrupt, AnswersOnePopOnAnEmptyQueueThenPopsWaitAgain) {
    PhoneQueue queue(false);
    queue.interrupt();
    queue.interrupt();  // not counted: one wake-up
    const PhonePop first = queue.pop(600'000'000);
    EXPECT_FALSE(first.closed);
    EXPECT_FALSE(first.message);
    // The next pop waits: only the key frame ends it.
    Watcher watcher(queue, 600'000'000);
    queue.push_frame(message('S', 0), message('K', 1), true);
    const PhonePop second = watcher.join();
    ASSERT_TRUE(second.message);
    EXPECT_EQ((*second.message)[0], 'S');
}

TEST(PhoneQueueInterrupt, IsConsumedByAPopThatFindsAMessage) {
    PhoneQueue queue(false);
    fill_three(queue);
    queue.interrupt();
    for (const char letter : {'S', 'K', 'f'}) {
        const PhonePop popped = queue.pop(0);
        ASSERT_TRUE(popped.message);
        EXPECT_EQ((*popped.message)[0], letter);
    }
    Watcher watcher(queue, 600'000'000);
    queue.push_frame(message('S', 0), message('f', 3), false);
    const PhonePop popped = watcher.join();
    ASSERT_TRUE(popped.message);
    EXPECT_EQ((*popped.message)[0], 'f');
}

TEST(PhoneQueue, APopThatTimesOutOnAnOpenEmptyQueueReturnsNothing) {
    for (const bool marked : {false, true}) {
        PhoneQueue queue(false);
        if (marked) {
            // A refused frame leaves the marked queue empty: the pop waits its time out.
            fill_three(queue);
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.pop(0).message);
            queue.mark_awaiting_key_frame();
            queue.push_frame(message('S', 0), message('f', 4), false);
        }
        const auto start = std::chrono::steady_clock::now();
        const PhonePop popped = queue.pop(30'000);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
        EXPECT_FALSE(popped.closed);
        EXPECT_FALSE(popped.message);
    }
}

}  // namespace
}  // namespace corvantine::plugin
