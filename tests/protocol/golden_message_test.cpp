// Every message type against bytes written by hand: the writer writes them, the
// reader reads them back to the same value, and writing that value again gives
// the same bytes.

#include <gtest/gtest.h>

#include "golden_messages.h"

namespace corvantine::protocol::test {
namespace {

template <class Message>
void expect_golden_round_trip(const Golden<Message>& golden) {
    SCOPED_TRACE(golden.name);
    const Bytes bytes = from_hex(golden.hex);
    EXPECT_EQ(to_hex(encoded(golden.message)), to_hex(bytes));
    auto read = Message::decode(bytes);
    ASSERT_TRUE(read) << wire_error_text(read.error());
    EXPECT_EQ(*read, golden.message);
    EXPECT_EQ(to_hex(encoded(*read)), to_hex(bytes));
}

TEST(GoldenMessages, CameraMessagesWriteAndReadTheirBytes) {
    for (const auto& golden : camera_goldens()) expect_golden_round_trip(golden);
}

TEST(GoldenMessages, ControlMessagesWriteAndReadTheirBytes) {
    for (const auto& golden : control_goldens()) expect_golden_round_trip(golden);
}

TEST(GoldenMessages, HubRequestsWriteTheirBytes) {
    for (const auto& golden : hub_goldens()) {
        SCOPED_TRACE(golden.name);
        EXPECT_EQ(to_hex(HubRequest::to_bytes(golden.message)), normal_hex(golden.hex));
        Bytes appended = {0xee};
        HubRequest::encode(golden.message, appended);
        EXPECT_EQ(to_hex(appended), "ee" + normal_hex(golden.hex));
    }
}

TEST(GoldenMessages, ReplayMessagesReadTheirBytes) {
    for (const auto& golden : replay_goldens()) {
        SCOPED_TRACE(golden.name);
        const Bytes bytes = from_hex(golden.hex);  // a frame read from it views it
        auto read = ReplayMessage::decode(bytes);
        ASSERT_TRUE(read) << wire_error_text(read.error());
        EXPECT_EQ(*read, golden.message);
    }
}

TEST(GoldenMessages, WritersAppendToWhatTheBufferHolds) {
    Bytes out = {0xde, 0xad};
    ASSERT_TRUE(CameraMessage::encode(VideoFormat{1, 2, false}, out));
    ControlMessage::encode(ControlMessage::KeyFrameRequest{}, out);
    EXPECT_EQ(to_hex(out), "dead" "0801000200" "00" "82");
    EXPECT_EQ(to_hex(ControlMessage::to_bytes(ControlMessage::Bitrate{1})), "8301000000");
}

}  // namespace
}  // namespace corvantine::protocol::test
