// Control messages beyond the golden bytes: unknown types and commands, the
// length of every command, and the writer's handling of a mismatched parameter.

#include <gtest/gtest.h>

#include "protocol/wire/control_message.h"
#include "protocol/wire/hub_request.h"
#include "wire_test_support.h"

namespace corvantine::protocol::test {
namespace {

TEST(ControlMessageRead, UnknownTypesAndCommandsAreOther) {
    for (const char* hex : {"80", "88", "00", "01", "ff 00", "85 12", "85 ff", "85 12 01020304"}) {
        SCOPED_TRACE(hex);
        auto read = ControlMessage::decode(from_hex(hex));
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->is<ControlMessage::Other>());
    }
    EXPECT_TRUE(ControlMessage::to_bytes(ControlMessage::Other{}).empty());
}

TEST(ControlMessageRead, KeyFrameRequestIsOneByte) {
    auto read = ControlMessage::decode(from_hex("82 ffff"));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->is<ControlMessage::KeyFrameRequest>());
}

TEST(ControlMessageRead, EveryCommandHasTheLengthOfItsParameter) {
    // Message length by command number 0 to 17.
    const std::size_t lengths[] = {3, 3, 10, 6, 6, 3, 2, 2, 4, 7, 6, 3, 4, 3, 6, 6, 2, 3};
    for (std::uint8_t number = 0; number <= kLastCameraCommand; ++number) {
        SCOPED_TRACE(static_cast<int>(number));
        Bytes bytes(lengths[number], 0);
        bytes[0] = 0x85;
        bytes[1] = number;
        auto read = ControlMessage::decode(bytes);
        ASSERT_TRUE(read) << wire_error_text(read.error());
        const auto* command = read->get_if<CameraCommand>();
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->number, number);
        // What was read is written back whole.
        EXPECT_EQ(ControlMessage::to_bytes(*read), bytes);
        bytes.pop_back();
        if (bytes.size() >= 2) {
            auto short_read = ControlMessage::decode(bytes);
            ASSERT_FALSE(short_read);
            EXPECT_EQ(short_read.error(), WireError::Truncated);
        }
    }
}

TEST(ControlMessageWrite, CommandWithAParameterOfAnotherKindKeepsItsLength) {
    // Command 2 takes two floats; given a flag it writes zeros.
    EXPECT_EQ(to_hex(ControlMessage::to_bytes(CameraCommand{2, true})), "85020000000000000000");
    EXPECT_EQ(to_hex(ControlMessage::to_bytes(CameraCommand{9, std::monostate{}})), "85090000000000");
    EXPECT_EQ(to_hex(ControlMessage::to_bytes(CameraCommand{6, 1.0f})), "8506");
    // A number no camera knows is not written.
    EXPECT_TRUE(ControlMessage::to_bytes(CameraCommand{18, std::monostate{}}).empty());
}

TEST(ControlMessageWrite, ReceiverReportFromATimingReport) {
    const TimingReport full{10, 20, 30, 4, 5000, Signal::Good};
    EXPECT_EQ(ControlMessage::ReceiverReport::from(full),
              (ControlMessage::ReceiverReport{30, 4, 10, 20, 5000, Signal::Good}));
    const TimingReport no_latency{std::nullopt, std::nullopt, 3, 0, 600000, Signal::Poor};
    EXPECT_EQ(to_hex(ControlMessage::to_bytes(ControlMessage::ReceiverReport::from(no_latency))),
              "84" "03000000" "00000000" "00000000" "00000000" "c0270900" "01");
}

}  // namespace
}  // namespace corvantine::protocol::test
