// The camera message reader and writer beyond the golden bytes: unknown types,
// frames and their flags, hellos of other versions, ignored bits and trailing bytes.

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/wire/camera_message.h"
#include "wire_test_support.h"

namespace corvantine::protocol::test {
namespace {

CameraMessage read_ok(const Bytes& bytes) {
    auto read = CameraMessage::decode(bytes);
    EXPECT_TRUE(read) << (read ? "" : std::string(wire_error_text(read.error())));
    return read ? *read : CameraMessage(CameraMessage::Other{});
}

TEST(CameraMessageRead, UnknownTypesAreOtherWhateverTheLength) {
    for (const char* hex : {"00", "09", "09 ffffff", "ff", "81 00", "c1 01", "c8"}) {
        SCOPED_TRACE(hex);
        EXPECT_TRUE(read_ok(from_hex(hex)).is<CameraMessage::Other>());
    }
    EXPECT_TRUE(encoded(CameraMessage(CameraMessage::Other{})).empty());
}

TEST(CameraMessageRead, FramePayloadIsAViewOfTheMessage) {
    Bytes bytes = from_hex("03 01000000 00 00 00000000 0000000000000000 0000000000000000 00000000 aabbcc");
    const auto message = read_ok(bytes);
    const auto* frame = message.get_if<MediaFrame>();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->payload.data(), bytes.data() + 31);
    EXPECT_EQ(frame->payload.size(), 3u);
}

TEST(CameraMessageRead, FrameOfHeaderOnlyHasAnEmptyPayload) {
    const auto message = read_ok(from_hex("03 01000000 00 01 02000000 0300000000000000 0400000000000000 05000000"));
    const auto* frame = message.get_if<MediaFrame>();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->payload.empty());
    EXPECT_TRUE(frame->key_frame);
    EXPECT_EQ(frame->duration_us, 5u);
}

TEST(CameraMessageRead, KeyFrameIsBitZeroAndOtherFlagBitsAreDropped) {
    struct Case {
        const char* flags;
        bool key;
        const char* written;
    };
    for (const Case c : {Case{"ff", true, "01"}, Case{"fe", false, "00"}, Case{"01", true, "01"},
                         Case{"80", false, "00"}}) {
        SCOPED_TRACE(c.flags);
        const Bytes bytes = from_hex(std::string("03 00000000 00 ") + c.flags + std::string(24 * 2, '0'));
        const auto message = read_ok(bytes);
        ASSERT_TRUE(message.is<MediaFrame>());
        EXPECT_EQ(message.get_if<MediaFrame>()->key_frame, c.key);
        EXPECT_EQ(to_hex(encoded(message)).substr(12, 2), c.written);
    }
}

TEST(CameraMessageRead, HelloOfAnotherVersionKeepsTheTextsThatRead) {
    struct Case {
        const char* hex;
        Hello hello;
    };
    const Case cases[] = {
        // The second text's length runs past the end.
        {"01 0400 01 41 05 4142", Hello{4, "A", "", ""}},
        {"01 0600", Hello{6, "", "", ""}},
        // A text that is not UTF-8 empties it and every later one.
        {"01 0300 01 41 01 ff 01 43", Hello{3, "A", "", ""}},
        {"01 ffff 00 00 02 4142 ffff", Hello{0xffff, "", "", "AB"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto message = read_ok(from_hex(c.hex));
        ASSERT_TRUE(message.is<Hello>());
        EXPECT_EQ(*message.get_if<Hello>(), c.hello);
    }
    // Version 5 with the same bytes is refused.
    EXPECT_EQ(CameraMessage::decode(from_hex("01 0500 01 41 05 4142")).error(), WireError::Truncated);
}

TEST(CameraMessageRead, BytesAfterTheLastFieldAreIgnored) {
    for (const char* hex : {"08 0100 0200 01 ffff", "07 01 41 ff", "05 01000000 0200000000000000 03000000"
                                                                       " 0400000000000000 99",
                            "02 00000000 01 0000 0000 0000 00000000 00 ee",
                            "01 0500 00 00 00 01"}) {
        SCOPED_TRACE(hex);
        const Bytes bytes = from_hex(hex);
        const Bytes rewritten = encoded(read_ok(bytes));
        EXPECT_EQ(to_hex(rewritten), to_hex(ByteView(bytes).first(rewritten.size())));
        EXPECT_LT(rewritten.size(), bytes.size());
    }
}

TEST(CameraMessageRead, IgnoredBitsReadAsZeroAndAreWrittenAsZero) {
    // Report flag byte 0xFE: not set; 0xFF: set.
    Bytes report = from_hex("04 00 00 fe" + std::string(22 * 2, '0'));
    EXPECT_FALSE(read_ok(report).get_if<SenderReport>()->extras.flag);
    report[3] = 0xff;
    const auto message = read_ok(report);
    EXPECT_TRUE(message.get_if<SenderReport>()->extras.flag);
    EXPECT_EQ(encoded(message)[3], 1);

    // Status bit 7 of the flags byte.
    Bytes status(87, 0);
    status[0] = 6;
    status[72] = 0xff;
    const auto read = read_ok(status);
    EXPECT_EQ(read.get_if<CameraStatus>()->flags, 0x7f);
    EXPECT_EQ(encoded(read)[72], 0x7f);
    CameraStatus written;
    written.flags = 0xff;
    EXPECT_EQ(encoded(CameraMessage(written))[72], 0x7f);
}

TEST(CameraMessageRead, StatusCapabilityBitSevenOpensOnAir) {
    Bytes status(87, 0);
    status[0] = 6;
    status[45] = 0x80;
    EXPECT_TRUE(read_ok(status).get_if<CameraStatus>()->accepts_on_air());
    status[45] = 0x7f;
    const auto read = read_ok(status);
    EXPECT_FALSE(read.get_if<CameraStatus>()->accepts_on_air());
    EXPECT_EQ(read.get_if<CameraStatus>()->capabilities, 0x7f);
}

TEST(CameraMessageRoundTrip, FloatBitsSurviveReadingAndWriting) {
    // NaNs with payloads (a signalling one too), negative zero, infinity, a denormal.
    const char* bits[] = {"0100807f", "4523c1ff", "00000080", "0000807f", "01000000", "ffff7f7f"};
    Bytes status(87, 0);
    status[0] = 6;
    for (std::size_t i = 0; i < 18; ++i) {
        const std::size_t at = i < 10 ? 1 + 4 * i : i < 16 ? 48 + 4 * (i - 10) : 77 + 4 * (i - 16);
        const Bytes b = from_hex(bits[i % 6]);
        std::memcpy(&status[at], b.data(), 4);
    }
    EXPECT_EQ(to_hex(encoded(read_ok(status))), to_hex(status));
}

TEST(CameraMessageRoundTrip, StreamConfigOfLargeRecordAndSoundConfig) {
    StreamConfig config{0xffffffff, VideoCodec::Hevc, 0xffff, 0xffff, 0xffff, Bytes(70000, 0x5a),
                        AudioConfig{0xffffffff, 255, Bytes(65535, 0xa5)}};
    const Bytes bytes = encoded(CameraMessage(config));
    EXPECT_EQ(bytes.size(), 24u + 70000 + 65535);
    Bytes alone;
    ASSERT_TRUE(encode_stream_config(config, alone));
    EXPECT_EQ(alone, bytes);
    EXPECT_EQ(read_ok(bytes), CameraMessage(config));
}

TEST(CameraMessageRoundTrip, SoundConfigPastItsLengthFieldIsRefusedAndNothingWritten) {
    const StreamConfig config{1, VideoCodec::Hevc, 1920, 1080, 60, Bytes(23, 0x01),
                              AudioConfig{48000, 2, Bytes(65536, 0xa5)}};
    for (const bool whole : {true, false}) {
        Bytes out{0xEE};
        const auto written = whole ? CameraMessage::encode(config, out) : encode_stream_config(config, out);
        ASSERT_FALSE(written) << whole;
        EXPECT_EQ(written.error(), WireError::AudioConfigTooLong);
        EXPECT_EQ(wire_error_text(written.error()), "an AudioSpecificConfig is at most 65,535 bytes");
        EXPECT_EQ(out, Bytes{0xEE}) << "a length of 0 and 65,536 bytes would have been written";
    }
}

}  // namespace
}  // namespace corvantine::protocol::test
