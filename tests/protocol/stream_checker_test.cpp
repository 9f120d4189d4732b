// The stream checker's rules, one table: each case is a sequence of messages
// with what accept must answer to each, and the clock samples it must keep.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/check/stream_checker.h"
#include "wire_test_support.h"

namespace corvantine::protocol {
namespace {

using corvantine::protocol::test::encoded;
using corvantine::protocol::test::from_hex;

enum Kind : std::size_t { kFrame, kHello, kConfig, kReport, kProbe, kStatus, kName, kFormat, kOther };

Bytes hello(std::uint16_t version = kProtocolVersion) {
    return encoded(CameraMessage(Hello{version, "cam-1", "Phone 15", "Gym A"}));
}

Bytes config(std::uint32_t epoch, bool sound = true) {
    StreamConfig c{epoch, VideoCodec::Hevc, 1920, 1080, 30, {1, 2, 3}, std::nullopt};
    if (sound) c.audio = AudioConfig{48000, 2, {0x11, 0x90}};
    return encoded(CameraMessage(c));
}

Bytes frame(std::uint32_t epoch, Track track, std::uint32_t sequence) {
    static const std::uint8_t payload[] = {0, 0, 0, 2, 0x26, 0x01};
    return encoded(CameraMessage(MediaFrame{epoch, track, sequence == 0, sequence, 5000, 5100, 33333, payload}));
}
Bytes video(std::uint32_t sequence, std::uint32_t epoch = 1) { return frame(epoch, Track::Video, sequence); }
Bytes sound(std::uint32_t sequence, std::uint32_t epoch = 1) { return frame(epoch, Track::Sound, sequence); }

Bytes probe(std::uint32_t id, std::uint64_t sender_us, std::uint32_t answered = 0, std::uint64_t answer_arrival = 0) {
    return encoded(CameraMessage(Probe{id, sender_us, answered, answer_arrival}));
}

Bytes status() {
    CameraStatus s;
    s.capabilities = CameraStatus::kAcceptsOnAir;
    return encoded(CameraMessage(s));
}
Bytes report() { return encoded(CameraMessage(SenderReport{{1, 2, true}, 3000, 4'000'000, 5'000'000, 0, 800, 0})); }
Bytes name() { return encoded(CameraMessage(CameraMessage::Name{"Gym B"})); }
Bytes format() { return encoded(CameraMessage(VideoFormat{1920, 1080, true})); }

struct Step {
    Bytes message;
    std::uint64_t now = 1'000'000;
    // Accepted as this event, or refused with this error.
    Kind event = kOther;
    std::optional<StreamError> error;
    std::optional<std::uint32_t> lost_before;
    std::optional<std::optional<std::int64_t>> offset;  // a frame's clock offset, when checked
};

Step ok(Bytes message, Kind event, std::uint64_t now = 1'000'000) {
    Step s;
    s.message = std::move(message);
    s.now = now;
    s.event = event;
    return s;
}
Step refused(Bytes message, std::string reason, std::uint16_t code = 1002) {
    Step s;
    s.message = std::move(message);
    s.error = StreamError{std::move(reason), code};
    return s;
}
Step frame_ok(Bytes message, std::uint32_t lost_before) {
    Step s = ok(std::move(message), kFrame);
    s.lost_before = lost_before;
    return s;
}
Step frame_with_offset(std::optional<std::int64_t> offset) {
    Step s = ok(video(0), kFrame);
    s.offset = offset;
    return s;
}

// A hello and a configuration of epoch 1.
std::vector<Step> streaming(std::vector<Step> then) {
    std::vector<Step> steps = {ok(hello(), kHello), ok(config(1), kConfig)};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// round_trips[k] for sample k, its probe `spacing` after the previous one on the
// receiver's clock; the sender's clock runs 40 s behind, 10 us further per sample,
// so that sample k's offset is 40 s + 10 k - round_trip / 2.
std::vector<Step> samples(const std::vector<std::uint64_t>& round_trips, std::uint64_t spacing = 10'000) {
    std::vector<Step> out = {ok(hello(), kHello), ok(config(1), kConfig)};
    std::uint64_t local = 50'000'000;
    std::uint32_t id = 1;
    std::uint64_t drift = 0;
    for (const std::uint64_t round_trip : round_trips) {
        const std::uint64_t sent = local - 40'000'000 - drift;
        drift += 10;
        out.push_back(ok(probe(id, sent), kProbe, local));
        out.push_back(ok(probe(id + 1, sent + round_trip + 7, id, sent + round_trip), kProbe, local + 1));
        id += 2;
        local += spacing;
    }
    return out;
}

struct CheckerCase {
    CheckerCase(const char* n, std::vector<Step> s, std::optional<std::size_t> after = std::nullopt,
                std::optional<std::optional<std::int64_t>> best = std::nullopt)
        : name(n), steps(std::move(s)), samples_after(after), best_offset_after(best) {}
    const char* name;
    std::vector<Step> steps;
    std::optional<std::size_t> samples_after;
    std::optional<std::optional<std::int64_t>> best_offset_after;
};

const std::vector<CheckerCase>& checker_cases() {
    static const std::vector<CheckerCase> table = {
        // A first message that does not read gives its own text, not the hello rule.
        {"empty first message", {refused({}, "empty message")}},
        {"first message with a bad track byte", {refused(from_hex("03 01000000 02"), "unknown track")}},
        {"version-5 hello with a cut text", {refused(from_hex("01 0500 05 6162"), "message is truncated")}},
        {"first message not a hello", {refused(config(1), "expected hello first")}},
        {"a status before the hello", {refused(status(), "expected hello first")}},
        {"unknown type before the hello", {refused(from_hex("09"), "expected hello first")}},
        {"version-4 hello", {refused(hello(4), "Update Corvantine Camera from the App Store", 4001)}},
        {"version-4 hello with cut texts", {refused(from_hex("01 0400 05 61"), "Update Corvantine Camera from the App Store", 4001)}},
        {"version-6 hello", {refused(hello(6), "Update Corvantine on the computer", 4002)}},
        {"version-6 hello of three bytes", {refused(from_hex("01 0600"), "Update Corvantine on the computer", 4002)}},
        {"a refused version stores no hello", {refused(hello(4), "Update Corvantine Camera from the App Store", 4001)}},
        {"second hello", {ok(hello(), kHello), refused(hello(), "hello sent twice")}},
        {"second hello of another version", {ok(hello(), kHello), refused(hello(6), "hello sent twice")}},
        {"a message that does not read after the hello", {ok(hello(), kHello), refused(from_hex("08 0000 0000 02"), "a flag is 0 or 1")}},
        {"frame before the configuration", {ok(hello(), kHello), refused(video(0), "frame before stream-config")}},
        {"sound frame before the configuration", {ok(hello(), kHello), refused(sound(0), "frame before stream-config")}},
        {"other messages need no configuration",
         {ok(hello(), kHello), ok(status(), kStatus), ok(report(), kReport), ok(name(), kName), ok(format(), kFormat),
          ok(from_hex("09 ff"), kOther), ok(probe(1, 10), kProbe), ok(from_hex("00"), kOther)}},
        {"frame of an older epoch", streaming({ok(config(8), kConfig), refused(video(0, 7), "frame from another epoch")})},
        {"frame of a newer epoch", streaming({refused(sound(0, 2), "frame from another epoch")})},
        {"sequence going back", streaming({frame_ok(video(0), 0), frame_ok(video(1), 0), frame_ok(video(5), 3),
                                           refused(video(5), "sequence number went backwards")})},
        {"sequence going back on sound", streaming({frame_ok(sound(3), 3), refused(sound(2), "sequence number went backwards")})},
        {"lost-before counts", streaming({frame_ok(video(2), 2), frame_ok(video(3), 0), frame_ok(video(103), 99)})},
        {"sound and video counted apart",
         streaming({frame_ok(video(0), 0), frame_ok(video(1), 0), frame_ok(video(5), 3), frame_ok(sound(0), 0),
                    frame_ok(sound(4), 3), frame_ok(video(6), 0), refused(sound(4), "sequence number went backwards")})},
        {"a new configuration resets both tracks",
         streaming({frame_ok(video(9), 9), frame_ok(sound(9), 9), ok(config(1), kConfig), frame_ok(video(0), 0),
                    frame_ok(sound(2), 2)})},
        {"a new configuration with a new epoch", streaming({frame_ok(video(4), 4), ok(config(2, false), kConfig),
                                                            frame_ok(video(1, 2), 1),
                                                            refused(video(2, 1), "frame from another epoch")})},
        {"sequence wraps after its largest value",
         streaming({frame_ok(video(0xFFFFFFFE), 0xFFFFFFFE), frame_ok(video(0xFFFFFFFF), 0), frame_ok(video(0), 0)})},
        // Probes: a sample needs the answer to the remembered probe.
        {"first probe adds no sample", streaming({ok(probe(1, 1000), kProbe), frame_with_offset(std::nullopt)}), 0,
         std::optional<std::int64_t>{}},
        {"answer arrival 0 adds no sample", streaming({ok(probe(1, 1000), kProbe), ok(probe(2, 2000, 1, 0), kProbe)}), 0},
        {"answer to another probe adds no sample",
         streaming({ok(probe(1, 1000), kProbe), ok(probe(2, 2000), kProbe), ok(probe(3, 3000, 1, 2500), kProbe)}), 0},
        {"answer that came back before its probe left adds no sample",
         streaming({ok(probe(1, 1000), kProbe), ok(probe(2, 2000, 1, 999), kProbe)}), 0},
        {"a sample gives frames their offset",
         streaming({ok(probe(1, 1000), kProbe, 50'000), ok(probe(2, 1900, 1, 1800), kProbe, 50'900),
                    frame_with_offset(48'600)}),
         1, std::optional<std::int64_t>{48'600}},
        {"an odd round trip halves down",
         streaming({ok(probe(1, 1000), kProbe, 50'000), ok(probe(2, 1900, 1, 1801), kProbe, 50'900)}), 1,
         std::optional<std::int64_t>{48'600}},
        {"receiver clock behind the sender's",
         streaming({ok(probe(1, 5'000'000), kProbe, 1000), ok(probe(2, 5'000'700, 1, 5'000'600), kProbe, 1700)}), 1,
         std::optional<std::int64_t>{-4'999'300}},
        {"a sample every answered probe, the shortest round trip best",
         streaming({ok(probe(1, 1000), kProbe, 50'000), ok(probe(2, 1900, 1, 1800), kProbe, 50'900),
                    ok(probe(3, 2900, 2, 2500), kProbe, 51'900)}),
         2, std::optional<std::int64_t>{48'700}},
        {"ties go to the oldest", samples({800, 500, 500}), 3, std::optional<std::int64_t>{40'000'000 + 10 - 250}},
        {"the 65th sample pushes out the oldest", samples([] {
             std::vector<std::uint64_t> rt(65, 900);
             rt[0] = 100;
             return rt;
         }()),
         64, std::optional<std::int64_t>{40'000'000 + 10 - 450}},
        {"64 samples are all kept", samples([] {
             std::vector<std::uint64_t> rt(64, 900);
             rt[0] = 100;
             return rt;
         }()),
         64, std::optional<std::int64_t>{40'000'000 - 50}},
        {"a sample 30 s newer than the oldest keeps it", samples({100, 900}, 30'000'000), 2,
         std::optional<std::int64_t>{40'000'000 - 50}},
        {"a sample 30 s and 1 us newer pushes the oldest out", samples({100, 900}, 30'000'001), 1,
         std::optional<std::int64_t>{40'000'000 + 10 - 450}},
    };
    return table;
}

TEST(StreamChecker, Rules) {
    for (const CheckerCase& c : checker_cases()) {
        SCOPED_TRACE(c.name);
        StreamChecker checker;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            auto result = checker.accept(step.message, step.now);
            if (step.error) {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), *step.error);
                continue;
            }
            ASSERT_TRUE(result.has_value()) << result.error().reason;
            const CheckedMessage& checked = *result;
            EXPECT_EQ(checked.event.value.index(), step.event);
            // The answer is there exactly for a probe, echoing it with the arrival time.
            if (const Probe* p = checked.event.get_if<Probe>()) {
                ASSERT_TRUE(checked.reply.has_value());
                EXPECT_EQ(*checked.reply, ControlMessage(ControlMessage::ProbeAnswer{p->probe_id, p->sender_us, step.now}));
            } else {
                EXPECT_FALSE(checked.reply.has_value());
            }
            if (const CheckedFrame* f = checked.event.get_if<CheckedFrame>()) {
                EXPECT_EQ(f->arrival_us, step.now);
                EXPECT_EQ(f->frame.payload.data(), step.message.data() + kMediaFrameHeaderBytes) << "a view of the message";
                if (step.lost_before) {
                    EXPECT_EQ(f->lost_before, *step.lost_before);
                }
                if (step.offset) {
                    EXPECT_EQ(f->clock_offset_us, *step.offset);
                }
            }
        }
        if (c.samples_after) {
            EXPECT_EQ(checker.clock().size(), *c.samples_after);
        }
        if (c.best_offset_after) {
            EXPECT_EQ(best_clock_offset(checker.clock()), *c.best_offset_after);
        }
    }
}

TEST(StreamChecker, KeepsTheHelloAndTheLatestConfiguration) {
    StreamChecker checker;
    EXPECT_FALSE(checker.accept(hello(4), 1).has_value());
    EXPECT_FALSE(checker.hello().has_value()) << "a refused version stores nothing";
    ASSERT_TRUE(checker.accept(hello(), 2).has_value());
    ASSERT_TRUE(checker.hello().has_value());
    EXPECT_EQ(checker.hello()->camera_name, "Gym A");
    EXPECT_EQ(checker.hello()->device_label, "Phone 15");
    ASSERT_TRUE(checker.accept(config(3), 3).has_value());
    ASSERT_TRUE(checker.accept(video(4, 3), 4).has_value());
    EXPECT_EQ(checker.next_sequence(Track::Video), 5u);
    auto again = checker.accept(config(9, false), 5);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(checker.config().has_value());
    EXPECT_EQ(checker.config()->epoch, 9u);
    EXPECT_FALSE(checker.config()->audio.has_value());
    EXPECT_EQ(*again->event.get_if<StreamConfig>(), *checker.config());
    EXPECT_EQ(checker.next_sequence(Track::Video), 0u);
    ASSERT_TRUE(checker.accept(probe(7, 70), 6).has_value());
    EXPECT_EQ(checker.last_probe(), (ProbeArrival{7, 70, 6}));
}

TEST(StreamChecker, CloseFramePayload) {
    EXPECT_EQ((StreamError{"Update Corvantine on the computer", 4002}.close_payload()),
              from_hex("0fa2 557064617465 20 436f7276616e74696e65 206f6e2074686520636f6d7075746572"));
    EXPECT_EQ((StreamError{"", 1002}.close_payload()), from_hex("03ea"));
}

}  // namespace
}  // namespace corvantine::protocol
