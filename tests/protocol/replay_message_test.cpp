// Replay messages beyond the golden bytes: the speed byte and the fall-back to
// the camera reader.

#include <gtest/gtest.h>

#include "protocol/wire/replay_message.h"
#include "wire_test_support.h"

namespace corvantine::protocol::test {
namespace {

const std::string kClipStart21 = "c8 01000000 1000000000000000 2000000000000000";

TEST(ReplayMessageRead, ClipStartSpeed) {
    struct Case {
        std::string extra;
        std::uint8_t speed;
    };
    for (const Case& c : {Case{"", 100}, Case{"01", 1}, Case{"64", 100}, Case{"19 ff", 25}}) {
        SCOPED_TRACE(c.extra);
        auto read = ReplayMessage::decode(from_hex(kClipStart21 + c.extra));
        ASSERT_TRUE(read) << wire_error_text(read.error());
        EXPECT_EQ(*read, ReplayMessage(ReplayMessage::ClipStart{1, 16, 32, c.speed}));
    }
}

TEST(ReplayMessageRead, TypesOutsideEveryFamilyAreOther) {
    for (const char* hex : {"00", "09", "c7", "cb 00000000", "ff", "c1 01", "81"}) {
        SCOPED_TRACE(hex);
        auto read = ReplayMessage::decode(from_hex(hex));
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->is<ReplayMessage::Other>());
    }
}

TEST(ReplayMessageRead, FrameOnTheReplaySocketIsAViewOfTheMessage) {
    const Bytes bytes = from_hex("03 07000000 00 01 00000000 0000000000000000 0000000000000000 00000000 0102");
    auto read = ReplayMessage::decode(bytes);
    ASSERT_TRUE(read);
    const auto* camera = read->get_if<ReplayMessage::Camera>();
    ASSERT_NE(camera, nullptr);
    const auto* frame = camera->message.get_if<MediaFrame>();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->payload.data(), bytes.data() + 31);
    EXPECT_EQ(frame->epoch, 7u);
}

}  // namespace
}  // namespace corvantine::protocol::test
