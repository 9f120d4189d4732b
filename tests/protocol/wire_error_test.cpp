// Every reader failure, with the check that decides it when several could.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "protocol/wire/camera_message.h"
#include "protocol/wire/control_message.h"
#include "protocol/wire/replay_message.h"
#include "wire_test_support.h"

namespace corvantine::protocol::test {
namespace {

enum class Family { Camera, Control, Replay };

struct ErrorCase {
    const char* why;
    Family family;
    std::string hex;
    std::string text;
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.why; }
};

std::optional<WireError> read_error(Family family, ByteView bytes) {
    switch (family) {
        case Family::Camera: {
            auto r = CameraMessage::decode(bytes);
            return r ? std::nullopt : std::optional(r.error());
        }
        case Family::Control: {
            auto r = ControlMessage::decode(bytes);
            return r ? std::nullopt : std::optional(r.error());
        }
        case Family::Replay: {
            auto r = ReplayMessage::decode(bytes);
            return r ? std::nullopt : std::optional(r.error());
        }
    }
    return std::nullopt;
}

class WireErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(WireErrors, ReaderFailsWithTheText) {
    const ErrorCase& c = GetParam();
    const auto error = read_error(c.family, from_hex(c.hex));
    ASSERT_TRUE(error) << "read without error";
    std::string shown = "prefix: ";
    write_wire_error(*error, shown);
    EXPECT_EQ(shown, "prefix: " + c.text);
}

const std::string kStatus46 = "06" + std::string(45 * 2, '0');  // 46 bytes, up to the lens byte

INSTANTIATE_TEST_SUITE_P(
    Table, WireErrors,
    testing::Values(
        ErrorCase{"camera empty", Family::Camera, "", "empty message"},
        ErrorCase{"control empty", Family::Control, "", "empty message"},
        ErrorCase{"replay empty goes to the camera reader", Family::Replay, "", "empty message"},
        ErrorCase{"hello shorter than its version", Family::Camera, "01 05", "message is truncated"},
        ErrorCase{"hello v5 without texts", Family::Camera, "01 0500", "message is truncated"},
        ErrorCase{"hello v5 second text runs past the end", Family::Camera, "01 0500 01 41 05 4142",
                  "message is truncated"},
        ErrorCase{"hello v5 text not UTF-8", Family::Camera, "01 0500 01 ff 00 00", "text is not UTF-8"},
        ErrorCase{"video codec checked before the length", Family::Camera, "02 00000000 03", "unknown video codec"},
        ErrorCase{"video codec 0", Family::Camera, "02 00000000 00 0000 0000 0000 00000000 00", "unknown video codec"},
        ErrorCase{"config shorter than its header", Family::Camera, "02 00000000 01 0000", "message is truncated"},
        ErrorCase{"record runs past the end", Family::Camera, "02 00000000 01 0000 0000 0000 03000000 aabb",
                  "message is truncated"},
        ErrorCase{"record ends the message: no audio byte", Family::Camera,
                  "02 00000000 01 0000 0000 0000 02000000 aabb", "message is truncated"},
        ErrorCase{"huge record length", Family::Camera, "02 00000000 01 0000 0000 0000 ffffffff 00",
                  "message is truncated"},
        ErrorCase{"audio codec 2", Family::Camera, "02 00000000 01 0000 0000 0000 00000000 02", "unknown audio codec"},
        ErrorCase{"aac without its fields", Family::Camera, "02 00000000 01 0000 0000 0000 00000000 01 80bb00",
                  "message is truncated"},
        ErrorCase{"aac config runs past the end", Family::Camera,
                  "02 00000000 01 0000 0000 0000 00000000 01 80bb0000 02 0300 1210", "message is truncated"},
        ErrorCase{"track checked on a 6-byte frame", Family::Camera, "03 00000000 02", "unknown track"},
        ErrorCase{"frame shorter than its track", Family::Camera, "03 00000000", "message is truncated"},
        ErrorCase{"frame shorter than its header", Family::Camera, "03 00000000 00 01 00000000", "message is truncated"},
        ErrorCase{"report of 25 bytes", Family::Camera, "04" + std::string(24 * 2, '0'), "message is truncated"},
        ErrorCase{"probe of 24 bytes", Family::Camera, "05" + std::string(23 * 2, '0'), "message is truncated"},
        ErrorCase{"status of 46 bytes", Family::Camera, kStatus46, "message is truncated"},
        ErrorCase{"lens 4 on a 47-byte status", Family::Camera, kStatus46 + "04", "unknown lens"},
        ErrorCase{"lens 3 on a 47-byte status", Family::Camera, kStatus46 + "03", "message is truncated"},
        ErrorCase{"focus 3", Family::Camera, kStatus46 + "00 03", "unknown focus mode"},
        ErrorCase{"focus 2 on a 48-byte status", Family::Camera, kStatus46 + "00 02", "message is truncated"},
        ErrorCase{"name without a length", Family::Camera, "07", "message is truncated"},
        ErrorCase{"name surrogate", Family::Camera, "07 03 eda080", "text is not UTF-8"},
        ErrorCase{"name overlong", Family::Camera, "07 02 c0af", "text is not UTF-8"},
        ErrorCase{"name cut inside a character", Family::Camera, "07 01 c3", "text is not UTF-8"},
        ErrorCase{"name above U+10FFFF", Family::Camera, "07 04 f4908080", "text is not UTF-8"},
        ErrorCase{"format flag 2", Family::Camera, "08 0000 0000 02", "a flag is 0 or 1"},
        ErrorCase{"format of 5 bytes", Family::Camera, "08 0000 0000", "message is truncated"},
        ErrorCase{"probe answer of 20 bytes", Family::Control, "81" + std::string(19 * 2, '0'), "message is truncated"},
        ErrorCase{"bitrate of 4 bytes", Family::Control, "83 000000", "message is truncated"},
        ErrorCase{"receiver report of 21 bytes", Family::Control, "84" + std::string(20 * 2, '0'),
                  "message is truncated"},
        ErrorCase{"signal 0", Family::Control, "84" + std::string(20 * 2, '0') + "00", "unknown signal"},
        ErrorCase{"signal 4", Family::Control, "84" + std::string(20 * 2, '0') + "04", "unknown signal"},
        ErrorCase{"command without a number", Family::Control, "85", "message is truncated"},
        ErrorCase{"command 3 with three bytes", Family::Control, "85 03 000000", "message is truncated"},
        ErrorCase{"command 0 lens 4", Family::Control, "85 00 04", "unknown lens"},
        ErrorCase{"command 1 focus 3", Family::Control, "85 01 03", "unknown focus mode"},
        ErrorCase{"command 5 flag 2", Family::Control, "85 05 02", "a flag is 0 or 1"},
        ErrorCase{"command 9 flag 2", Family::Control, "85 09 00000000 02", "a flag is 0 or 1"},
        ErrorCase{"command 9 without its flag", Family::Control, "85 09 00000000", "message is truncated"},
        ErrorCase{"control name not UTF-8", Family::Control, "86 01 80", "text is not UTF-8"},
        ErrorCase{"on air without a flag", Family::Control, "87", "message is truncated"},
        ErrorCase{"on air 2", Family::Control, "87 02", "a flag is 0 or 1"},
        ErrorCase{"one byte 0xC8", Family::Replay, "c8", "message is truncated"},
        ErrorCase{"clip start of 20 bytes", Family::Replay, "c8" + std::string(19 * 2, '0'), "message is truncated"},
        ErrorCase{"speed 0", Family::Replay, "c8" + std::string(20 * 2, '0') + "00",
                  "a replay speed is 1 to 100 percent"},
        ErrorCase{"speed 101", Family::Replay, "c8" + std::string(20 * 2, '0') + "65",
                  "a replay speed is 1 to 100 percent"},
        ErrorCase{"play of 4 bytes", Family::Replay, "c9 000000", "message is truncated"},
        ErrorCase{"end of 1 byte", Family::Replay, "ca", "message is truncated"},
        ErrorCase{"camera message error on a replay socket", Family::Replay, "03 00000000 07", "unknown track"}));

}  // namespace
}  // namespace corvantine::protocol::test
