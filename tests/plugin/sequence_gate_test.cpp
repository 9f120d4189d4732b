// The sequence gate over encoded camera messages: which video frames reach the
// decoder across gaps, epochs, stream configurations and the 32-bit wrap, and
// what every other message is taken for.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/source/admit_message.h"
#include "protocol/wire/camera_message.h"

namespace corvantine::plugin {
namespace {

using protocol::Bytes;
using protocol::CameraMessage;
using protocol::MediaFrame;
using protocol::StreamConfig;
using protocol::Track;

// Builds an encoded video frame whose five-byte payload ends in the given byte, with capture_us
// set to 1,000,000 plus the sequence number (sequence 1 gives 1,000,001, which the payload test
// checks). The payload array is local, and it is encoded into the returned buffer before it goes
// out of scope.
Bytes video(std::uint32_t epoch, std::uint32_t seq, bool key, std::uint8_t payload = 0x42) {
    MediaFrame frame;
    frame.epoch = epoch;
    frame.track = Track::Video;
    frame.key_frame = key;
    frame.sequence = seq;
    frame.capture_us = 1'000'000 + seq;
    const std::uint8_t body[] = {0, 0, 0, 1, payload};
    frame.payload = body;
    Bytes out;
    protocol::encode_media_frame(frame, out);
    return out;
}

// Builds an encoded sound frame; key_frame and capture_us are left at whatever MediaFrame defaults
// to, because the gate cases only look at how the message is classified.
Bytes sound(std::uint32_t epoch, std::uint32_t seq) {
    MediaFrame frame;
    frame.epoch = epoch;
    frame.track = Track::Sound;
    frame.sequence = seq;
    const std::uint8_t body[] = {0x21, 0x10};
    frame.payload = body;
    Bytes out;
    protocol::encode_media_frame(frame, out);
    return out;
}

// Builds an encoded stream configuration for one epoch; the encode result is discarded, so a
// failed encode would show up only as a wrong classification later.
Bytes config(std::uint32_t epoch) {
    StreamConfig c;
    c.epoch = epoch;
    c.width = 1920;
    c.height = 1080;
    c.fps = 30;
    c.record = {1, 2, 3};
    Bytes out;
    static_cast<void>(CameraMessage::encode(CameraMessage(c), out));
    return out;
}

// One value for each MessageKind alternative the sequence cases expect; Other and Undecodable have
// no value here and are tested separately by AdmitOther.
enum class Expect { accepted, refused, configuration, sound };

struct GateStep {
    Bytes message;
    Expect expect;
};

struct GateCase {
    std::string name;
    std::vector<GateStep> steps;
};

// Maps the admitted kind onto Expect. A kind outside the four handled ones records a failure and
// then returns refused, so the caller's comparison still runs.
Expect kind_of(const MessageKind& kind) {
    if (kind.is<MessageKind::VideoAccepted>()) return Expect::accepted;
    if (kind.is<MessageKind::VideoRefused>()) return Expect::refused;
    if (kind.is<MessageKind::StreamConfiguration>()) return Expect::configuration;
    if (kind.is<MessageKind::SoundPacket>()) return Expect::sound;
    ADD_FAILURE() << "neither a frame nor a configuration";
    return Expect::refused;
}

class Gate : public testing::TestWithParam<GateCase> {};

// A single gate is carried through every step in order, so each expectation depends on all earlier
// messages; the step index in the failure message shows which one diverged.
TEST_P(Gate, AdmitsTheFramesThatContinueOrStartASequence) {
    SequenceGate gate;
    int index = 0;
    for (const GateStep& step : GetParam().steps) {
        EXPECT_EQ(kind_of(admit_message(step.message, gate)), step.expect) << "step " << index;
        ++index;
    }
}

// The largest 32-bit sequence number, used by the cases that cross the wrap back to 0.
constexpr std::uint32_t kLast = 0xFFFFFFFFu;

// In the gap case, 3 is followed by 5 and is refused. Then 6 is refused even though it follows 5,
// because the gate still waits for a key frame; key frame 7 restarts the sequence. In the wrap
// cases, kLast-1, kLast, 0, 1 all pass, but kLast followed by 1 is refused because 0 was skipped.
// An epoch change refuses a non-key frame even when its number continues. Sound with a foreign
// epoch or sequence does not disturb video. Each case name becomes the test name, so names must be
// unique and valid as test identifiers.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Gate,
    testing::Values(
        GateCase{"key_then_following_frames_pass",
                 {{video(7, 1, true), Expect::accepted}, {video(7, 2, false), Expect::accepted},
                  {video(7, 3, false), Expect::accepted}}},
        GateCase{"gap_refuses_until_a_key_frame_and_refused_frames_still_move_the_sequence",
                 {{video(7, 1, true), Expect::accepted}, {video(7, 2, false), Expect::accepted},
                  {video(7, 3, false), Expect::accepted}, {video(7, 5, false), Expect::refused},
                  {video(7, 6, false), Expect::refused}, {video(7, 7, true), Expect::accepted},
                  {video(7, 8, false), Expect::accepted}}},
        GateCase{"key_frame_after_a_gap_passes_and_restarts",
                 {{video(7, 1, true), Expect::accepted}, {video(7, 3, false), Expect::refused},
                  {video(7, 5, true), Expect::accepted}, {video(7, 6, false), Expect::accepted}}},
        GateCase{"first_frame_must_be_a_key_frame",
                 {{video(7, 1, false), Expect::refused}, {video(7, 2, false), Expect::refused},
                  {video(7, 3, true), Expect::accepted}, {video(7, 4, false), Expect::accepted}}},
        GateCase{"another_epoch_needs_a_key_frame_even_when_the_number_continues",
                 {{video(7, 1, true), Expect::accepted}, {video(7, 2, false), Expect::accepted},
                  {video(8, 3, false), Expect::refused}, {video(8, 4, false), Expect::refused},
                  {video(9, 5, true), Expect::accepted}, {video(9, 6, false), Expect::accepted}}},
        GateCase{"epoch_change_back_and_forth",
                 {{video(7, 10, true), Expect::accepted}, {video(8, 11, true), Expect::accepted},
                  {video(7, 12, false), Expect::refused}, {video(7, 13, false), Expect::refused}}},
        GateCase{"configuration_makes_the_next_frame_wait_for_a_key_frame",
                 {{video(7, 1, true), Expect::accepted}, {video(7, 2, false), Expect::accepted},
                  {config(7), Expect::configuration}, {video(7, 3, false), Expect::refused},
                  {video(7, 4, false), Expect::refused}, {video(7, 5, true), Expect::accepted},
                  {video(7, 6, false), Expect::accepted}}},
        GateCase{"configuration_then_key_frame_continuing_passes",
                 {{video(7, 1, true), Expect::accepted}, {config(7), Expect::configuration},
                  {video(7, 2, true), Expect::accepted}, {video(7, 3, false), Expect::accepted}}},
        GateCase{"zero_follows_the_largest_number",
                 {{video(7, kLast - 1, true), Expect::accepted}, {video(7, kLast, false), Expect::accepted},
                  {video(7, 0, false), Expect::accepted}, {video(7, 1, false), Expect::accepted}}},
        GateCase{"the_wrap_does_not_skip_a_number",
                 {{video(7, kLast, true), Expect::accepted}, {video(7, 1, false), Expect::refused}}},
        GateCase{"repeated_number_is_a_gap",
                 {{video(7, 4, true), Expect::accepted}, {video(7, 4, false), Expect::refused},
                  {video(7, 5, false), Expect::refused}}},
        GateCase{"going_back_is_a_gap",
                 {{video(7, 4, true), Expect::accepted}, {video(7, 5, false), Expect::accepted},
                  {video(7, 3, false), Expect::refused}, {video(7, 4, false), Expect::refused}}},
        GateCase{"sound_between_frames_leaves_the_gate_alone",
                 {{video(7, 1, true), Expect::accepted}, {sound(7, 900), Expect::sound},
                  {sound(3, 0), Expect::sound}, {video(7, 2, false), Expect::accepted}}},
        GateCase{"sound_before_any_video_passes_and_video_still_waits",
                 {{sound(7, 1), Expect::sound}, {video(7, 2, false), Expect::refused}}}),
    [](const testing::TestParamInfo<GateCase>& info) { return info.param.name; });

// Calls the gate directly. After wait_for_key_frame, non-key frame 2 is refused even though it
// continues frame 1, and key frame 3 resumes the stream. After reset, non-key frame 5 is refused
// and key frame 6 is accepted.
TEST(Gate, DecoderRefusalAndResetWaitForAKeyFrame) {
    SequenceGate gate;
    EXPECT_TRUE(gate.admit_video(7, 1, true));
    gate.wait_for_key_frame();  // the decoder refused frame 1
    EXPECT_FALSE(gate.admit_video(7, 2, false));
    EXPECT_TRUE(gate.admit_video(7, 3, true));
    EXPECT_TRUE(gate.admit_video(7, 4, false));

    gate.reset();  // the watch moved to the phone
    EXPECT_TRUE(gate.waiting_for_key_frame());
    EXPECT_FALSE(gate.admit_video(7, 5, false)) << "nothing seen after a reset";
    EXPECT_TRUE(gate.admit_video(7, 6, true));
}

// Checks what the classified kinds carry. The configuration fields arrive decoded. The accepted
// frame's payload points into the last five bytes of the message buffer, so that buffer must
// outlive the returned kind, which is why each message is kept in a named local.
TEST(AdmitMessage, HandsOverTheConfigurationAndTheFramesPayload) {
    SequenceGate gate;
    const Bytes configuration = config(9);
    const MessageKind kind = admit_message(configuration, gate);
    const auto* c = kind.get_if<MessageKind::StreamConfiguration>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->config.epoch, 9u);
    EXPECT_EQ(c->config.fps, 30u);
    EXPECT_EQ(c->config.record, (Bytes{1, 2, 3}));

    const Bytes frame = video(9, 1, true, 0x77);
    const MessageKind accepted = admit_message(frame, gate);
    const auto* v = accepted.get_if<MessageKind::VideoAccepted>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->frame.capture_us, 1'000'001u);
    ASSERT_EQ(v->frame.payload.size(), 5u);
    EXPECT_EQ(v->frame.payload[4], 0x77);
    EXPECT_EQ(v->frame.payload.data(), frame.data() + frame.size() - 5) << "a view of the message";

    const Bytes packet = sound(9, 4);
    const MessageKind s = admit_message(packet, gate);
    ASSERT_NE(s.get_if<MessageKind::SoundPacket>(), nullptr);
    EXPECT_EQ(s.get_if<MessageKind::SoundPacket>()->frame.track, Track::Sound);
}

// One message that is not video, configuration or sound, paired with the error text expected if it
// fails to decode.
struct OtherCase {
    std::string name;
    Bytes message;
    std::string undecodable;  // empty: another message
};

class AdmitOther : public testing::TestWithParam<OtherCase> {};

// The gate is first primed with key frame 1. Frame 2, a non-key frame, must still pass afterwards,
// which shows that neither Other nor Undecodable messages reset or advance the video sequence.
TEST_P(AdmitOther, IsOtherOrUndecodableAndLeavesTheSequenceAlone) {
    SequenceGate gate;
    ASSERT_TRUE(gate.admit_video(7, 1, true));
    const MessageKind kind = admit_message(GetParam().message, gate);
    if (GetParam().undecodable.empty()) {
        EXPECT_TRUE(kind.is<MessageKind::Other>());
    } else {
        const auto* bad = kind.get_if<MessageKind::Undecodable>();
        ASSERT_NE(bad, nullptr);
        EXPECT_EQ(bad->text, GetParam().undecodable);
    }
    EXPECT_TRUE(gate.admit_video(7, 2, false)) << "the gate did not move";
}

// An encoded Hello message, expected to be classified as Other.
Bytes hello() {
    Bytes out;
    static_cast<void>(CameraMessage::encode(CameraMessage(protocol::Hello{5, "cam-1", "Phone", "Main"}), out));
    return out;
}

// An encoded Probe message, also expected to be classified as Other.
Bytes probe() {
    Bytes out;
    static_cast<void>(CameraMessage::encode(CameraMessage(protocol::Probe{1, 2, 3, 4}), out));
    return out;
}

// Cuts a valid non-key frame down to its first ten bytes, which the decoder must report as
// "message is truncated".
Bytes truncated_frame() {
    Bytes out = video(7, 2, false);
    out.resize(10);
    return out;
}

// Overwrites one header byte of a valid frame with 9, which the decoder must report as "unknown
// track".
Bytes unknown_track() {
    Bytes out = video(7, 2, false);
    out[5] = 9;  // type byte, epoch, then the track
    return out;
}

// A four-byte message led by 0xEE must come back as Other rather than Undecodable, while a
// zero-length message is Undecodable with the text "empty message".
INSTANTIATE_TEST_SUITE_P(
    Messages, AdmitOther,
    testing::Values(OtherCase{"hello", hello(), ""}, OtherCase{"probe", probe(), ""},
                    OtherCase{"unknown_type", Bytes{0xEE, 1, 2, 3}, ""},
                    OtherCase{"empty", Bytes{}, "empty message"},
                    OtherCase{"truncated_frame", truncated_frame(), "message is truncated"},
                    OtherCase{"unknown_track", unknown_track(), "unknown track"}),
    [](const testing::TestParamInfo<OtherCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvantine::plugin
