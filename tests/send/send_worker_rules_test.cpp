// The send worker's rules that need no sender: the sound chunk queue, the
// captured sound's interleaving and stamp, the frame time mapping and the
// status line's order of priority.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/send/filter/send_status.h"
#include "plugin/send/sound/sound_chunk_queue.h"
#include "plugin/send/worker/frame_time.h"
#include "plugin/send/worker/send_sound.h"
#include "protocol/timing/now_us.h"

#include <util/platform.h>

namespace corvantine::send {
namespace {

// The number n becomes both the chunk's only sample and its time_us, so a popped chunk shows which
// push it came from.
SoundChunk chunk_numbered(std::uint32_t n) { return SoundChunk{{static_cast<float>(n)}, n, 1}; }

// The 66 pushes overflow a queue that keeps 64, so chunks 0 and 1 are dropped and the pops give 2
// through 65.
TEST(SoundChunkQueue, KeepsTheNewestSixtyFourInOrder) {
    SoundChunkQueue queue;
    for (std::uint32_t n = 0; n < 66; ++n) queue.push(chunk_numbered(n));
    std::vector<std::uint64_t> times;
    while (auto chunk = queue.pop()) times.push_back(chunk->time_us);
    ASSERT_EQ(times.size(), 64u);
    EXPECT_EQ(times.front(), 2u) << "the first two are dropped";
    EXPECT_EQ(times.back(), 65u);
    // Each time is one more than the one before, so the pops come out in push order with nothing
    // missing from the middle.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i], times[i - 1] + 1);
}

TEST(SoundChunkQueue, ClearEmptiesAndThePushesAfterItAreKept) {
    SoundChunkQueue queue;
    // Popping an empty queue gives a false result instead of blocking or failing.
    EXPECT_FALSE(queue.pop());
    for (std::uint32_t n = 0; n < 10; ++n) queue.push(chunk_numbered(n));
    queue.clear();
    EXPECT_FALSE(queue.pop());
    // After clear the queue still takes pushes, and a later pop gives back exactly what was
    // pushed.
    queue.push(chunk_numbered(7));
    const auto chunk = queue.pop();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->time_us, 7u);
    EXPECT_EQ(chunk->samples, std::vector<float>{7.0f});
}

// OBS's audio planes for one callback: each channel's samples, or null.
struct Planes {
    // These vectors own the samples, and data.data points into their buffers, so they must not be
    // resized while data is in use.
    std::vector<std::vector<float>> channels;
    audio_data data{};

    explicit Planes(std::vector<std::vector<float>> samples, std::uint32_t frames) : channels(std::move(samples)) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            // An empty plane becomes a null pointer, as OBS gives for a channel with no samples;
            // any plane not listed stays null from the zeroed data{}.
            data.data[c] = channels[c].empty() ? nullptr : reinterpret_cast<std::uint8_t*>(channels[c].data());
        }
        data.frames = frames;
    }
};

struct SoundCase {
    const char* label;
    std::vector<std::vector<float>> planes;  // an empty plane is a null pointer
    std::uint32_t frames;
    // This is the channel count passed to queue_captured_sound, and it can be smaller than the
    // number of planes.
    std::uint32_t channels;
    // This value is stored in state.wanted before the call; when it is false, nothing may be
    // queued.
    bool wanted;
    std::vector<float> queued;  // empty: nothing is queued
};
// With this, gtest prints the case label in test names and failures instead of the struct's raw
// bytes.
void PrintTo(const SoundCase& c, std::ostream* out) { *out << c.label; }

class CapturedSound : public testing::TestWithParam<SoundCase> {};

TEST_P(CapturedSound, IsInterleavedOnlyWhileWanted) {
    const SoundCase& c = GetParam();
    SendState state(nullptr, "", "", "parent");
    state.wanted.store(c.wanted);
    Planes planes(c.planes, c.frames);
    // The two now_us readings bracket the call, so the chunk's stamp can be checked without
    // knowing when it was taken.
    const std::uint64_t before = protocol::now_us();
    queue_captured_sound(state, planes.data, 48000, c.channels);
    const std::uint64_t after = protocol::now_us();
    const auto chunk = state.sound_queue.pop();
    if (c.queued.empty()) {
        EXPECT_FALSE(chunk);
        return;
    }
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->samples, c.queued);
    EXPECT_EQ(chunk->frames, c.frames);
    // The chunk's first sample was taken its own length before the callback.
    const std::uint64_t span = std::uint64_t{c.frames} * 1'000'000 / 48000;
    EXPECT_GE(chunk->time_us + span, before);
    EXPECT_LE(chunk->time_us + span, after);
    // One callback queues at most one chunk.
    EXPECT_FALSE(state.sound_queue.pop());
}

// Stereo is interleaved frame by frame (1, -1, 2, -2, ...). Zero frames, or a null pointer in any
// plane in use, queues nothing.
INSTANTIATE_TEST_SUITE_P(
    Planes, CapturedSound,
    testing::Values(SoundCase{"stereo", {{1, 2, 3}, {-1, -2, -3}}, 3, 2, true, {1, -1, 2, -2, 3, -3}},
                    SoundCase{"mono", {{0.5f, 0.25f}}, 2, 1, true, {0.5f, 0.25f}},
                    // Planes beyond the channels in use are not read.
                    SoundCase{"stereoOfFourPlanes", {{1}, {2}, {3}, {4}}, 1, 2, true, {1, 2}},
                    SoundCase{"notWanted", {{1, 2}, {3, 4}}, 2, 2, false, {}},
                    SoundCase{"noFrames", {{1}, {2}}, 0, 2, true, {}},
                    SoundCase{"secondPlaneMissing", {{1, 2}, {}}, 2, 2, true, {}},
                    SoundCase{"firstPlaneMissing", {{}, {1, 2}}, 2, 2, true, {}}),
    [](const testing::TestParamInfo<SoundCase>& info) { return std::string(info.param.label); });

// Readings the clocks give, in turn.
struct Script {
    // obs_at and now_at index the next reading. Because .at throws past the end, a mapping that
    // reads a clock more often than scripted fails the test.
    std::vector<std::uint64_t> obs;
    std::vector<std::uint64_t> now;
    std::size_t obs_at = 0;
    std::size_t now_at = 0;
};
// context is the Script passed as the third member of ClockReadings.
std::uint64_t scripted_obs(void* context) {
    auto* s = static_cast<Script*>(context);
    return s->obs.at(s->obs_at++);
}
std::uint64_t scripted_now(void* context) {
    auto* s = static_cast<Script*>(context);
    return s->now.at(s->now_at++);
}

struct TimeCase {
    const char* label;
    std::uint64_t frame_time;
    std::vector<std::uint64_t> obs;  // a then b, once or twice
    std::vector<std::uint64_t> now;
    std::uint64_t expected;
};
void PrintTo(const TimeCase& c, std::ostream* out) { *out << c.label; }

class FrameTimeMapping : public testing::TestWithParam<TimeCase> {};

TEST_P(FrameTimeMapping, MovesTheFrameByItsAge) {
    const TimeCase& c = GetParam();
    Script script{c.obs, c.now};
    EXPECT_EQ(map_frame_time(c.frame_time, ClockReadings{scripted_obs, scripted_now, &script}), c.expected);
    // Checking the counts shows that the second pair of readings is taken only when the first pair
    // spreads over more than 100 us.
    EXPECT_EQ(script.obs_at, c.obs.size()) << "readings taken";
    EXPECT_EQ(script.now_at, c.now.size());
}

// The age is the first OBS reading minus the frame time. For "aged", 5000 - 1000 = 4000, and 90000
// - 4000 = 86000. A future frame maps to now, and an age greater than now gives 0. "secondTighter"
// uses 91200 - 5000 = 86200. When the spreads are equal, the smaller result is kept: 85500 beats
// 86000, and 86000 beats 86500.
INSTANTIATE_TEST_SUITE_P(
    Readings, FrameTimeMapping,
    testing::Values(TimeCase{"aged", 1'000, {5'000, 5'010}, {90'000}, 86'000},
                    TimeCase{"inTheFuture", 9'000, {5'000, 5'010}, {90'000}, 90'000},
                    TimeCase{"olderThanTheLinksClock", 1'000, {500'000, 500'010}, {90'000}, 0},
                    TimeCase{"spreadOf100IsKept", 1'000, {5'000, 5'100}, {90'000}, 86'000},
                    // A reading spread over more than 100 us is taken again; the tighter is kept.
                    TimeCase{"secondTighter", 1'000, {5'000, 5'500, 6'000, 6'020}, {90'000, 91'200}, 86'200},
                    TimeCase{"firstTighter", 1'000, {5'000, 5'200, 6'000, 6'900}, {90'000, 91'200}, 86'000},
                    TimeCase{"equalSpreadSmallerSecond", 1'000, {5'000, 5'200, 6'000, 6'200}, {90'000, 90'500}, 85'500},
                    TimeCase{"equalSpreadLargerSecond", 1'000, {5'000, 5'200, 6'000, 6'200}, {90'000, 91'500}, 86'000}),
    [](const testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.label); });

// os_gettime_ns is OBS's clock in nanoseconds. A frame time one second ahead counts as in the
// future, so it maps to the link clock's now, between the two readings.
TEST(FrameTimeMapping, RealClocksPutAFreshFrameAtAboutNow) {
    const std::uint64_t before = protocol::now_us();
    const std::uint64_t obs_now = os_gettime_ns() / 1000;
    const std::uint64_t t = map_frame_time(obs_now + 1'000'000);  // a frame time still to come
    const std::uint64_t after = protocol::now_us();
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

struct StatusCase {
    const char* label;
    SendStatusRecord record;
    const char* text;
};
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.label; }

// Each flag and value is copied into the record in the order of the arguments.
SendStatusRecord record_of(bool disabled, bool active, bool cannot_send, bool cannot_draw, bool recent,
                           std::optional<std::string> error, HubState hub, bool hub_empty) {
    SendStatusRecord r;
    r.disabled = disabled;
    r.active = active;
    r.cannot_send = cannot_send;
    r.cannot_draw = cannot_draw;
    r.recent_picture = recent;
    r.error_text = std::move(error);
    r.hub_state = std::move(hub);
    r.hub_empty = hub_empty;
    return r;
}

// kNone is a default-constructed HubState, meaning no connection. kConnected has no hub name, and
// kNamed carries one.
const HubState kNone{};
const HubState kConnected{HubState::Kind::Connected, {}};
const HubState kNamed{HubState::Kind::ConnectedTo, "Venue Hall"};

class SendStatusLine : public testing::TestWithParam<StatusCase> {};

// Both overloads are checked. The long leftover line catches a writer that appends or keeps a
// stale tail instead of replacing the whole string.
TEST_P(SendStatusLine, TheFirstLineThatAppliesWins) {
    EXPECT_EQ(send_status_text(GetParam().record), GetParam().text);
    std::string over = "a longer line left over from the status before this one";
    send_status_text(GetParam().record, over);
    EXPECT_EQ(over, GetParam().text) << "written over an earlier line";
}

// Priority runs: disabled, not active, cannot send or draw, no recent picture, error text,
// connection, and then hub_empty. hub_empty chooses between the local and remote messages when
// there is no connection. A connection outranks hub_empty, as "sendingUnnamed" shows.
INSTANTIATE_TEST_SUITE_P(
    Priorities, SendStatusLine,
    testing::Values(
        StatusCase{"offBeatsEverything", record_of(true, false, true, true, true, "refused", kNamed, false), "Off"},
        StatusCase{"notActive", record_of(false, false, true, true, true, "refused", kNamed, false),
                   "Already sending from this source"},
        StatusCase{"cannotSend", record_of(false, true, true, false, true, "refused", kNamed, false),
                   "This computer can't send video to Corvantine"},
        StatusCase{"cannotDraw", record_of(false, true, false, true, true, "refused", kNamed, false),
                   "This computer can't send video to Corvantine"},
        StatusCase{"errorBeatsConnection", record_of(false, true, false, false, true, "refused", kNamed, false),
                   "refused"},
        StatusCase{"sendingToNamed", record_of(false, true, false, false, true, std::nullopt, kNamed, false),
                   "Sending to Venue Hall"},
        StatusCase{"sendingUnnamed", record_of(false, true, false, false, true, std::nullopt, kConnected, true),
                   "Sending to Corvantine"},
        StatusCase{"localNotOpen", record_of(false, true, false, false, true, std::nullopt, kNone, true),
                   "Corvantine isn't open on this computer"},
        StatusCase{"remoteNotAnswering", record_of(false, true, false, false, true, std::nullopt, kNone, false),
                   "Tessary isn't answering"},
        // Without a recent picture neither an error nor a connection shows.
        StatusCase{"noPicture", record_of(false, true, false, false, false, "refused", kNamed, false),
                   "No picture from this source"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvantine::send
