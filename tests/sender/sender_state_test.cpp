// The camera sender's state driven with an injected clock: rate control, the
// queue's overflow, the key-frame wait, held sound, epochs and the handle's
// messages.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/sender/next_epoch.h"
#include "protocol/sender/sender_state.h"

namespace corvantine::protocol {
namespace {

constexpr std::uint64_t kMs = 1000;
constexpr std::uint64_t kStart = 10'000'000;  // the injected clock's first reading

StreamConfig config_of(std::uint16_t width = 1920, std::uint16_t height = 1080) {
    StreamConfig config;
    config.width = width;
    config.height = height;
    config.fps = 30;
    config.record = {1, 2, 3};
    return config;
}

SenderConfig sender_config(std::uint32_t max_bitrate = 10'000'000) {
    SenderConfig config;
    config.camera_id = "cam";
    config.camera_name = "OBS";
    config.max_bitrate = max_bitrate;
    return config;
}

// What the queue holds: a prepared message is named by its type, a media entry
// read back as the frame it carries.
struct Queued {
    std::optional<CameraMessage> message;
    std::optional<MediaFrame> media;
    std::uint32_t counted_us = 0;
};

std::vector<Queued> queued(const ConnectionStream& stream) {
    std::vector<Queued> out;
    for (const OutgoingEntry& entry : stream.outgoing) {
        Queued q;
        if (const auto* prepared = std::get_if<PreparedMessage>(&entry)) {
            auto decoded = CameraMessage::decode(prepared->bytes);
            if (decoded) q.message = *decoded;
        } else {
            const auto& media = std::get<MediaEntry>(entry);
            auto decoded = CameraMessage::decode(media.header);
            if (decoded && decoded->is<MediaFrame>()) q.media = *decoded->get_if<MediaFrame>();
            q.counted_us = media.counted_us;
        }
        out.push_back(std::move(q));
    }
    return out;
}

std::size_t media_count(const ConnectionStream& stream) {
    std::size_t n = 0;
    for (const auto& entry : stream.outgoing) n += std::holds_alternative<MediaEntry>(entry) ? 1 : 0;
    return n;
}

// A state whose connection streams, as the connection thread leaves it.
class SenderStreaming : public ::testing::Test {
protected:
    void SetUp() override { open_stream(); }

    void open_stream(std::uint32_t max_bitrate = 10'000'000) {
        state_.emplace(sender_config(max_bitrate));
        state_->stream_config = config_of();
        ConnectionStream stream;
        start_stream(stream, 77, *state_->stream_config);
        state_->stream = std::move(stream);
    }

    ConnectionStream& stream() { return *state_->stream; }

    void video(std::uint64_t now, bool key, std::uint32_t duration, std::uint64_t capture = 0) {
        const std::uint8_t payload[3] = {9, 8, 7};
        state_->push_frame({payload, capture ? capture : now, now, duration, 0, key}, now);
    }
    void sound(std::uint64_t capture, std::uint32_t duration = 21'333) {
        const std::uint8_t payload[2] = {5, 5};
        state_->push_frame({payload, capture, capture, duration, 1, false}, capture);
    }

    std::optional<SenderState> state_;
};

TEST(SenderStateIdle, FramesWithoutAConnectionStreamAreLostAndCountNothing) {
    SenderState state(sender_config());
    const std::uint8_t payload[1] = {1};
    state.push_frame({payload, kStart, kStart, 16'666, 0, false}, kStart);
    state.push_frame({payload, kStart, kStart, 16'666, 1, false}, kStart);
    const SenderStatus status = state.status(kStart);
    EXPECT_EQ(status.dropped_frames, 0u);
    EXPECT_FALSE(status.key_frame_wanted);
    EXPECT_FALSE(status.streaming);
    EXPECT_EQ(status.epoch, 0u);
    EXPECT_EQ(status.connection_kind, kNoConnection);
    EXPECT_EQ(status.rate, 10'000'000u);
}

TEST(SenderStateIdle, RatesStartAtTheMaximumButNeverBelowTheFloor) {
    EXPECT_EQ(SenderState(sender_config(400'000)).rate_current, 1'000'000u);
    EXPECT_EQ(SenderState(sender_config(400'000)).rate_max, 1'000'000u);
    EXPECT_EQ(SenderState(sender_config(6'000'000)).rate_current, 6'000'000u);
}

// One step of a rate sequence: the queued video before the push, the time of
// the push, the rate after it.
struct RateStep {
    std::uint64_t at_ms;
    std::uint64_t queued_us;
    std::uint32_t rate;
};

struct RateCase {
    const char* name;
    std::uint32_t max_bitrate;
    std::optional<std::uint32_t> start_rate;
    std::vector<RateStep> steps;
};

class RateSequence : public SenderStreaming, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateSequence, FollowsTheQueuedVideo) {
    const RateCase& c = GetParam();
    open_stream(c.max_bitrate);
    if (c.start_rate) state_->rate_current = *c.start_rate;
    for (const RateStep& step : c.steps) {
        stream().queued_media_us = step.queued_us;
        video(kStart + step.at_ms * kMs, true, 1'000);
        EXPECT_EQ(state_->rate_current, step.rate) << "at " << step.at_ms << " ms with " << step.queued_us << " us queued";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sender, RateSequence,
    ::testing::Values(
        RateCase{"DecreasesAtMostEveryHalfSecond", 10'000'000, std::nullopt,
                 {{0, 150'000, 8'000'000}, {400, 150'000, 8'000'000}, {500, 150'000, 6'400'000},
                  {999, 101'000, 6'400'000}, {1000, 100'001, 5'120'000}}},
        RateCase{"HundredMillisecondsIsNotCrowded", 10'000'000, std::nullopt,
                 {{0, 100'000, 10'000'000}, {600, 100'001, 8'000'000}}},
        RateCase{"FloorHoldsTheDecrease", 1'200'000, std::nullopt,
                 {{0, 150'000, 1'000'000}, {600, 150'000, 1'000'000}}},
        RateCase{"IncreasesAfterACalmSecondAndASecondSinceAnyChange", 10'000'000, 5'120'000,
                 {{0, 150'000, 4'096'000},
                  {100, 10'000, 4'096'000},   // calm starts
                  {1000, 10'000, 4'096'000},  // calm for 0.9 s only
                  {1100, 33'999, 4'710'400},  // calm for 1 s, last change 1.1 s ago
                  {1600, 10'000, 4'710'400},  // a change 0.5 s ago
                  {2100, 10'000, 5'416'960},
                  {2200, 34'000, 5'416'960},  // calm broken
                  {2300, 0, 5'416'960},       // calm starts again
                  {3299, 0, 5'416'960},
                  {3300, 0, 6'229'504}}},
        RateCase{"FirstCalmFrameOnlyStartsTheCalm", 10'000'000, 9'000'000,
                 {{0, 0, 9'000'000}, {999, 0, 9'000'000}, {1000, 0, 10'000'000}}},
        RateCase{"IncreaseIsCutToTheMaximum", 10'000'000, 9'999'000, {{0, 0, 9'999'000}, {1000, 0, 10'000'000}}},
        RateCase{"IncreaseNearTheTopOfTheRangeDoesNotWrap", 4'000'000'000u, 3'900'000'000u,
                 {{0, 0, 3'900'000'000u}, {1000, 0, 4'000'000'000u}}},
        RateCase{"NoIncreaseWithinASecondOfADecrease", 10'000'000, std::nullopt,
                 {{0, 150'000, 8'000'000}, {100, 0, 8'000'000}, {999, 0, 8'000'000}, {1100, 0, 9'200'000}}},
        RateCase{"NoDecreaseWithinHalfASecondOfAnIncrease", 10'000'000, 8'000'000,
                 {{0, 0, 8'000'000}, {1000, 0, 9'200'000}, {1400, 150'000, 9'200'000}, {1500, 150'000, 7'360'000}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames pushed at a frame rate and never sent: how many wait before the
// overflow, which then drops them all and the frame that overflowed.
struct OverflowCase {
    std::uint32_t fps;
    std::size_t frames_that_fit;
};

class Overflow : public SenderStreaming, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(Overflow, FlushesTheQueueAndCountsEveryDroppedFrame) {
    const std::uint32_t d = 1'000'000 / GetParam().fps;
    std::uint64_t now = kStart;
    video(now, true, d);
    for (std::size_t i = 1; i < GetParam().frames_that_fit; ++i) video(now += d, false, d);
    ASSERT_EQ(media_count(stream()), GetParam().frames_that_fit);
    EXPECT_EQ(state_->dropped_frames, 0u);
    EXPECT_FALSE(stream().waiting_for_key_frame);
    state_->key_frame_wanted = false;

    video(now += d, false, d);
    EXPECT_EQ(media_count(stream()), 0u);
    EXPECT_EQ(stream().queued_media_us, 0u);
    EXPECT_EQ(state_->dropped_frames, GetParam().frames_that_fit + 1);
    EXPECT_TRUE(stream().waiting_for_key_frame);
    EXPECT_TRUE(state_->status(now).key_frame_wanted);
    EXPECT_FALSE(state_->status(now).key_frame_wanted);
    // The stream configuration stays queued.
    ASSERT_EQ(stream().outgoing.size(), 1u);
    EXPECT_TRUE(queued(stream())[0].message->is<StreamConfig>());

    // Frames go on being dropped until a key frame comes, which is queued at once.
    video(now += d, false, d);
    EXPECT_EQ(state_->dropped_frames, GetParam().frames_that_fit + 2);
    video(now += d, true, d);
    EXPECT_EQ(media_count(stream()), 1u);
    EXPECT_EQ(stream().queued_media_us, d);
    EXPECT_FALSE(stream().waiting_for_key_frame);
}

INSTANTIATE_TEST_SUITE_P(Sender, Overflow,
                         ::testing::Values(OverflowCase{1, 2}, OverflowCase{4, 2}, OverflowCase{7, 2},
                                           OverflowCase{30, 7}, OverflowCase{60, 15}),
                         [](const auto& info) { return std::to_string(info.param.fps) + "fps"; });

TEST_F(SenderStreaming, SingleLongFrameInFlightDoesNotOverflow) {
    video(kStart, true, 2'000'000);
    video(kStart + 2'000'000, false, 2'000'000);
    EXPECT_EQ(media_count(stream()), 2u);
    EXPECT_EQ(state_->dropped_frames, 0u);
}

TEST_F(SenderStreaming, TheFrameBeingWrittenCountsAsQueuedUntilItsWriteReturns) {
    // 40 ms queued and 70 ms being written into a slow link: crowded.
    video(kStart, true, 40'000);
    stream().in_flight_us = 70'000;
    EXPECT_EQ(state_->status(kStart).queued_media_us, 110'000u);
    video(kStart + 40'000, false, 40'000);
    EXPECT_EQ(state_->rate_current, 8'000'000u);

    // An overflow drops what waits; the frame being written cannot be taken back
    // and still counts.
    stream().in_flight_us = 200'000;
    video(kStart + 80'000, false, 40'000);
    EXPECT_EQ(media_count(stream()), 0u);
    EXPECT_EQ(state_->dropped_frames, 3u);
    EXPECT_EQ(state_->status(kStart + 80'000).queued_media_us, 200'000u);
    video(kStart + 120'000, true, 40'000);
    EXPECT_EQ(state_->status(kStart + 120'000).queued_media_us, 240'000u);
}

TEST_F(SenderStreaming, OverflowAt220MillisecondsDropsQueuedSoundTooAndAKeyFrameIsQueuedAtOnce) {
    video(kStart, true, 40'000);
    sound(kStart);
    for (int i = 1; i < 5; ++i) video(kStart + i * 40'000, false, 40'000);
    stream().queued_media_us = 220'000;  // the writer has not sent any of it
    ASSERT_EQ(media_count(stream()), 6u);
    video(kStart + 200'000, true, 40'000);
    EXPECT_EQ(state_->dropped_frames, 6u);  // five video frames and the sound frame
    EXPECT_TRUE(state_->key_frame_wanted);
    EXPECT_FALSE(stream().waiting_for_key_frame);
    const auto q = queued(stream());
    ASSERT_EQ(q.size(), 2u);
    ASSERT_TRUE(q[1].media);
    EXPECT_TRUE(q[1].media->key_frame);
    EXPECT_EQ(q[1].media->sequence, 5u);
    EXPECT_EQ(stream().queued_media_us, 40'000u);
}

TEST_F(SenderStreaming, TheStreamStartsWithAKeyFrameAndSequencesPerTrack) {
    video(kStart, false, 33'333);  // no key frame yet
    EXPECT_EQ(state_->dropped_frames, 1u);
    video(kStart + 33'333, true, 33'333);
    sound(kStart + 40'000);
    video(kStart + 66'666, false, 33'333);
    sound(kStart + 61'333);
    const auto q = queued(stream());
    ASSERT_EQ(q.size(), 5u);
    ASSERT_TRUE(q[0].message && q[0].message->is<StreamConfig>());
    EXPECT_EQ(q[0].message->get_if<StreamConfig>()->epoch, 77u);
    const std::vector<std::pair<Track, std::uint32_t>> expected = {
        {Track::Video, 0}, {Track::Sound, 0}, {Track::Video, 1}, {Track::Sound, 1}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(q[i + 1].media) << i;
        EXPECT_EQ(q[i + 1].media->track, expected[i].first) << i;
        EXPECT_EQ(q[i + 1].media->sequence, expected[i].second) << i;
        EXPECT_EQ(q[i + 1].media->epoch, 77u);
        EXPECT_EQ(q[i + 1].counted_us, expected[i].first == Track::Video ? 33'333u : 0u) << i;
    }
    EXPECT_EQ(stream().queued_media_us, 66'666u);
}

TEST_F(SenderStreaming, SoundHeldForTheKeyFrameKeepsTheNewestTwelveAndDropsWhatCameBeforeIt) {
    const std::uint32_t d = 20'000;
    for (int i = 0; i < 13; ++i) sound(kStart + i * d, d);
    ASSERT_EQ(stream().held_sound.size(), 12u);
    EXPECT_EQ(stream().held_sound.front().capture_us, kStart + d);  // the oldest was pushed out
    EXPECT_EQ(state_->dropped_frames, 0u);
    // Held frames ending half a duration or less before the key frame are dropped:
    // capture + 10 ms must be at or after the key frame's capture time.
    const std::uint64_t key_capture = kStart + 5 * d + d / 2;
    video(key_capture, true, 33'333, key_capture);
    const auto q = queued(stream());
    std::vector<std::uint64_t> sound_captures;
    std::vector<std::uint32_t> sound_sequences;
    for (const Queued& entry : q) {
        if (entry.media && entry.media->track == Track::Sound) {
            sound_captures.push_back(entry.media->capture_us);
            sound_sequences.push_back(entry.media->sequence);
            EXPECT_FALSE(entry.media->key_frame);
        }
    }
    std::vector<std::uint64_t> expected;
    for (int i = 5; i < 13; ++i) expected.push_back(kStart + i * d);
    EXPECT_EQ(sound_captures, expected);
    EXPECT_EQ(sound_sequences, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(stream().held_sound.empty());
    // Later sound from before the key frame is dropped too.
    sound(key_capture - 15'000, d);
    sound(key_capture - 10'000, d);
    EXPECT_EQ(queued(stream()).size(), q.size() + 1);
}

TEST_F(SenderStreaming, FormatOfANewSizeStartsANewEpochBehindTheFormatMessage) {
    state_->video_format = VideoFormat{1920, 1080, false};  // stored before the connection
    video(kStart, true, 33'333);
    state_->key_frame_wanted = false;
    state_->dropped_frames = 3;
    state_->set_video_format({1920, 1080, true});  // the flag alone
    state_->set_video_format({1920, 1080, true});  // the same again
    auto q = queued(stream());
    ASSERT_EQ(q.size(), 3u);  // config, frame, format
    EXPECT_EQ(*q[2].message->get_if<VideoFormat>(), (VideoFormat{1920, 1080, true}));
    EXPECT_EQ(stream().epoch, 77u);
    EXPECT_FALSE(state_->key_frame_wanted);

    state_->set_video_format({1280, 720, true});
    q = queued(stream());
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(*q[3].message->get_if<VideoFormat>(), (VideoFormat{1280, 720, true}));
    ASSERT_TRUE(q[4].message->is<StreamConfig>());
    EXPECT_GT(q[4].message->get_if<StreamConfig>()->epoch, 77u);
    EXPECT_EQ(q[4].message->get_if<StreamConfig>()->epoch, stream().epoch);
    EXPECT_TRUE(state_->key_frame_wanted);
    EXPECT_EQ(state_->dropped_frames, 0u);
    EXPECT_TRUE(stream().waiting_for_key_frame);
    video(kStart + 33'333, true, 33'333);
    EXPECT_EQ(queued(stream()).back().media->sequence, 0u);  // numbered afresh
}

TEST_F(SenderStreaming, StreamConfigIsComparedWithoutItsEpoch) {
    StreamConfig same = config_of();
    same.epoch = 12345;
    state_->set_stream_config(same);
    EXPECT_EQ(stream().outgoing.size(), 1u);

    StreamConfig with_sound = config_of();
    with_sound.audio = AudioConfig{48'000, 2, {0x11, 0x90}};
    state_->set_stream_config(with_sound);
    const auto q = queued(stream());
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].message->get_if<StreamConfig>()->audio, with_sound.audio);
    EXPECT_EQ(q[1].message->get_if<StreamConfig>()->epoch, stream().epoch);
    EXPECT_TRUE(state_->key_frame_wanted);
    EXPECT_EQ(state_->stream_config->audio, with_sound.audio);
}

TEST(SenderStateIdle, WithoutAConnectionStreamConfigurationFormatAndNameAreOnlyStored) {
    SenderState state(sender_config());
    state.set_stream_config(config_of());
    state.set_video_format({1920, 1080, false});
    state.set_name("Judges");
    EXPECT_TRUE(state.stream_config);
    EXPECT_EQ(state.video_format, (VideoFormat{1920, 1080, false}));
    EXPECT_EQ(state.camera_name, "Judges");
    EXPECT_FALSE(state.key_frame_wanted);
}

TEST(SenderStateIdle, AConfigurationForAWaitingConnectionOpensItsStreamAtOnce) {
    SenderState state(sender_config());
    // A connection said hello as "OBS" and waits for its configuration.
    state.hello_name = "OBS";
    state.hello_kind = kDialedConnection;
    state.waiting_for_config = true;
    state.set_video_format({1920, 1080, true});
    state.set_name("Judges");
    ASSERT_FALSE(state.stream);
    state.set_stream_config(config_of());
    ASSERT_TRUE(state.stream);
    EXPECT_FALSE(state.waiting_for_config);
    EXPECT_EQ(state.connection_kind, kDialedConnection);
    EXPECT_TRUE(state.key_frame_wanted);
    EXPECT_TRUE(state.stream->waiting_for_key_frame);

    // The key picture pushed right behind the configuration is the stream's first.
    const std::uint8_t payload[3] = {9, 8, 7};
    state.push_frame({payload, kStart, kStart, 33'333, 0, true}, kStart);
    const auto q = queued(*state.stream);
    ASSERT_EQ(q.size(), 4u);
    ASSERT_TRUE(q[0].message && q[0].message->is<StreamConfig>());
    EXPECT_EQ(q[0].message->get_if<StreamConfig>()->epoch, state.stream->epoch);
    ASSERT_TRUE(q[1].message && q[1].message->is<VideoFormat>());
    ASSERT_TRUE(q[2].message && q[2].message->is<CameraMessage::Name>());
    EXPECT_EQ(q[2].message->get_if<CameraMessage::Name>()->text, "Judges");
    ASSERT_TRUE(q[3].media);
    EXPECT_TRUE(q[3].media->key_frame);
    EXPECT_EQ(q[3].media->sequence, 0u);
    EXPECT_EQ(state.dropped_frames, 0u);
}

TEST_F(SenderStreaming, NameIsQueuedOnlyWhenItChanges) {
    state_->set_name("OBS");
    EXPECT_EQ(stream().outgoing.size(), 1u);
    state_->set_name("Platform A");
    const auto q = queued(stream());
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].message->get_if<CameraMessage::Name>()->text, "Platform A");
}

TEST_F(SenderStreaming, PairingChangeClearsAStickyErrorAndTheRing) {
    state_->error_sticky = true;
    state_->last_error = "Update Corvantine on the computer";
    state_->command_ring.push_back({3, 1.5f});
    state_->connection_kind = kDialedConnection;
    stream().on_air = true;
    state_->set_hub_pairing({"127.0.0.1:1432", std::nullopt, std::nullopt});
    EXPECT_FALSE(state_->error_sticky);
    EXPECT_EQ(state_->last_error, "");
    EXPECT_TRUE(state_->command_ring.empty());
    EXPECT_FALSE(stream().on_air);

    state_->error_sticky = true;
    state_->last_error = "kept";
    state_->set_hub_pairing({"127.0.0.1:1432", std::nullopt, std::nullopt});  // equal: nothing changes
    EXPECT_TRUE(state_->error_sticky);
    EXPECT_EQ(state_->last_error, "kept");
}

TEST_F(SenderStreaming, IsNotStreamingWhileARefusalIsShown) {
    EXPECT_TRUE(state_->status(kStart).streaming);
    state_->error_sticky = true;
    state_->last_error = "Update Corvantine on the computer";
    const SenderStatus refused = state_->status(kStart);
    EXPECT_FALSE(refused.streaming);
    EXPECT_TRUE(refused.error_sticky);
    state_->error_sticky = false;
    EXPECT_TRUE(state_->status(kStart).streaming);
}

TEST(SenderStateIdle, StatusCountsTheLastSecondOfSentVideo) {
    SenderState state(sender_config());
    state.sent_history = {{kStart, 1000}, {kStart + 500'000, 2000}, {kStart + 999'999, 70'000'000}};
    SenderStatus status = state.status(kStart + 1'000'000);
    EXPECT_EQ(status.video_frames_last_second, 2u);
    EXPECT_EQ(status.bits_last_second, static_cast<std::uint32_t>((2000u + 70'000'000u) * 8u));  // wraps
    status = state.status(kStart + 1'999'998);
    EXPECT_EQ(status.video_frames_last_second, 1u);
}

// A record the caller keeps is written over: nothing of the earlier status stays.
TEST(SenderStateIdle, StatusWrittenOverAnEarlierRecordEqualsAFreshOne) {
    SenderState state(sender_config());
    state.last_error = "kept";
    SenderStatus over;
    over.last_error = "a longer text left from the status before this one";
    over.peer_hub_name = "Old hub";
    over.direct_label = "Old label";
    over.direct_unpaired = true;
    over.streaming = true;
    over.on_air = true;
    over.epoch = 9;
    over.queued_media_us = 5;
    over.dropped_frames = 3;
    over.key_frame_wanted = true;
    state.status(kStart, over);
    const SenderStatus fresh = state.status(kStart);
    EXPECT_EQ(over.last_error, "kept");
    EXPECT_EQ(over.peer_hub_name, fresh.peer_hub_name);
    EXPECT_EQ(over.direct_label, fresh.direct_label);
    EXPECT_EQ(over.direct_unpaired, fresh.direct_unpaired);
    EXPECT_EQ(over.streaming, fresh.streaming);
    EXPECT_EQ(over.on_air, fresh.on_air);
    EXPECT_EQ(over.epoch, fresh.epoch);
    EXPECT_EQ(over.queued_media_us, fresh.queued_media_us);
    EXPECT_EQ(over.dropped_frames, fresh.dropped_frames);
    EXPECT_EQ(over.key_frame_wanted, fresh.key_frame_wanted);
    EXPECT_EQ(over.connection_kind, fresh.connection_kind);
}

// Payload buffers come back from the writer and are filled again: every frame
// leaves with its own bytes, whatever the buffer held before.
TEST_F(SenderStreaming, ReusedPayloadBuffersCarryEachFramesOwnBytes) {
    const auto bytes = [](std::size_t size, std::uint8_t seed) {
        Bytes out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
        return out;
    };
    std::vector<Bytes> written;
    // The writer's part: each media entry leaves the queue and its payload comes back.
    const auto write_all = [&] {
        while (!stream().outgoing.empty()) {
            if (auto* media = std::get_if<MediaEntry>(&stream().outgoing.front())) {
                written.push_back(media->payload);
                state_->give_back_payload(media->track(), std::move(media->payload));
            }
            stream().outgoing.pop_front();
        }
        stream().queued_media_us = 0;
    };
    const auto push = [&](const Bytes& payload, std::uint64_t capture, std::uint8_t track, bool key) {
        state_->push_frame({payload, capture, capture, track == 0 ? 33'333u : 21'333u, track, key}, capture);
    };

    // Sound held for the key frame leaves behind it with the bytes it came with.
    const Bytes first_sound = bytes(40, 1), second_sound = bytes(50, 2), key = bytes(1000, 3);
    push(first_sound, kStart, 1, false);
    push(second_sound, kStart + 21'333, 1, false);
    push(key, kStart, 0, true);
    write_all();
    EXPECT_EQ(written, (std::vector<Bytes>{key, first_sound, second_sound}));

    // Larger and smaller frames into buffers that held others.
    std::uint64_t capture = kStart;
    const std::vector<std::size_t> sizes = {200, 1500, 10, 1499, 0, 900, 3000, 1};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const Bytes picture = bytes(sizes[i], static_cast<std::uint8_t>(10 + i));
        const Bytes sound = bytes(sizes[i] / 10 + 1, static_cast<std::uint8_t>(100 + i));
        push(picture, capture += 33'333, 0, false);
        push(sound, capture, 1, false);
        written.clear();
        write_all();
        EXPECT_EQ(written, (std::vector<Bytes>{picture, sound})) << i;
    }

    // Once warm, a frame no larger than those before it is copied into a buffer given back.
    push(bytes(2000, 7), capture += 33'333, 0, false);
    const std::uint8_t* held = std::get<MediaEntry>(stream().outgoing.back()).payload.data();
    write_all();
    push(bytes(1800, 8), capture += 33'333, 0, false);
    EXPECT_EQ(std::get<MediaEntry>(stream().outgoing.back()).payload.data(), held);
    EXPECT_EQ(std::get<MediaEntry>(stream().outgoing.back()).payload, bytes(1800, 8));
}

struct CommandCase {
    const char* name;
    std::vector<CameraCommand> received;
    std::vector<CameraCommand> ring;
};

class CommandRing : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandRing, KeepsTheNewestOfARunOfTheSameCommand) {
    SenderState state(sender_config());
    for (const CameraCommand& command : GetParam().received) state.add_command(command);
    EXPECT_EQ(std::vector<CameraCommand>(state.command_ring.begin(), state.command_ring.end()), GetParam().ring);
}

INSTANTIATE_TEST_SUITE_P(
    Sender, CommandRing,
    ::testing::Values(
        CommandCase{"SameNumberReplaces", {{3, 1.0f}, {3, 2.0f}}, {{3, 2.0f}}},
        CommandCase{"OtherNumberAppends", {{3, 1.0f}, {5, true}, {3, 2.0f}}, {{3, 1.0f}, {5, true}, {3, 2.0f}}},
        CommandCase{"FlagOneAfterFlagZeroIsAppended",
                    {{9, FloatAndFlag{0.5f, false}}, {9, FloatAndFlag{0.7f, true}}},
                    {{9, FloatAndFlag{0.5f, false}}, {9, FloatAndFlag{0.7f, true}}}},
        CommandCase{"FlagZeroReplacesFlagOne",
                    {{9, FloatAndFlag{0.5f, true}}, {9, FloatAndFlag{0.7f, false}}},
                    {{9, FloatAndFlag{0.7f, false}}}},
        CommandCase{"FlagOneReplacesFlagOne",
                    {{9, FloatAndFlag{0.5f, true}}, {9, FloatAndFlag{0.7f, true}}},
                    {{9, FloatAndFlag{0.7f, true}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SenderCommandRing, AFullRingLetsTheOldestGo) {
    SenderState state(sender_config());
    for (int i = 0; i < 70; ++i) state.add_command({static_cast<std::uint8_t>(i % 2 == 0 ? 3 : 5), float(i)});
    ASSERT_EQ(state.command_ring.size(), 64u);
    EXPECT_EQ(state.command_ring.front(), (CameraCommand{3, 6.0f}));
    EXPECT_EQ(state.command_ring.back(), (CameraCommand{5, 69.0f}));
}

struct EpochCase {
    std::uint32_t previous;
    std::optional<std::uint64_t> unix_seconds;
    std::uint32_t expected;
};

class EpochAfter : public ::testing::TestWithParam<EpochCase> {};

TEST_P(EpochAfter, FollowsTheClockAndNeverRepeats) {
    EXPECT_EQ(epoch_after(GetParam().previous, GetParam().unix_seconds), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sender, EpochAfter,
                         ::testing::Values(EpochCase{0, 1'765'000'000, 1'765'000'000},
                                           EpochCase{1'765'000'000, 1'765'000'000, 1'765'000'001},
                                           EpochCase{1'765'000'009, 1'765'000'003, 1'765'000'010},
                                           EpochCase{41, std::nullopt, 42},
                                           EpochCase{5, (1ull << 32) + 3, 6},  // cut to 32 bits
                                           EpochCase{5, (1ull << 32) + 900, 900}));

TEST(SenderEpoch, TwoCallsGiveConsecutiveValues) {
    const std::uint32_t first = next_epoch();
    const std::uint32_t second = next_epoch();
    EXPECT_EQ(second, first + 1);
    EXPECT_GE(first, 1'700'000'000u);
}

}  // namespace
}  // namespace corvantine::protocol
