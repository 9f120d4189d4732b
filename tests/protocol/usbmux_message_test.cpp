// Replies of the USB multiplexer service: header lengths and bodies read off a
// loopback connection, and the results of "Connect" as the stand-in answers.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "protocol/usbmux/usbmux_message.h"
#include "support/ascii_name.h"
#include "support/loopback.h"
#include "usbmux_support.h"

namespace corvantine::protocol {
namespace {

using corvantine::test::json;
using corvantine::test::Loopback;
using corvantine::test::Multiplexer;
using namespace std::chrono_literals;

// Starts from the header usbmux_header(0) gives, then overwrites its first four bytes with
// `total`, lowest byte first, so a row can announce any length whatever follows; for example 15
// becomes 0F 00 00 00.
std::vector<std::uint8_t> header_with_total(std::uint32_t total) {
    const auto header = usbmux_header(0);
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(total >> (8 * i));
    return bytes;
}

// A well-formed reply: a header announcing body.size(), then the body itself, so the announced
// length and the bytes present agree.
std::vector<std::uint8_t> reply(const std::string& body) {
    std::vector<std::uint8_t> bytes(kUsbmuxHeaderBytes + body.size());
    const auto header = usbmux_header(body.size());
    std::copy(header.begin(), header.end(), bytes.begin());
    std::copy(body.begin(), body.end(), bytes.begin() + kUsbmuxHeaderBytes);
    return bytes;
}

// One row of the reply table; `kind` is compared only when `text` is set, so success rows carry
// IoErrorKind::Other where it is ignored.
struct ReplyCase {
    const char* label;
    std::vector<std::uint8_t> bytes;  // what the service sends, then it holds the connection
    IoErrorKind kind;
    const char* text;  // nothing: success
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so a
// failing row is shown by its label instead of its byte vector, which in one row is about a
// megabyte long.
void PrintTo(const ReplyCase& c, std::ostream* out) { corvantine::test::print_quoted_ascii(c.label, out); }

class UsbmuxReply : public testing::TestWithParam<ReplyCase> {};

// The service keeps its end open, so a reader that wanted more than the header
// announces would time out instead.
TEST_P(UsbmuxReply, ReadsOneReply) {
    const ReplyCase& c = GetParam();
    Loopback loopback;
    auto [client, service] = loopback.pair();
    ASSERT_TRUE(service.write_all(c.bytes));
    // Three bytes sent after the reply on the same connection; on success they must still be
    // readable, which fails if the reader took more than its announced length.
    const std::vector<std::uint8_t> after = {'G', 'E', 'T'};
    ASSERT_TRUE(service.write_all(after));
    // An empty stop check: only the 2 s limit or the bytes themselves end this read.
    auto result = usbmux_read_result(client, {}, 2s);
    if (c.text == nullptr) {
        EXPECT_TRUE(result) << result.error().text;
        // Exactly the reply was read: what followed it is still there.
        std::array<std::uint8_t, 3> rest{};
        ASSERT_TRUE(client.read_exact(rest));
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), after.begin()));
        return;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_EQ(result.error().kind, c.kind);
}

// A valid plist with Number 0, padded with trailing spaces to exactly `size` bytes so a row can
// reach the largest accepted body; resize would cut the plist short if `size` were below its
// length, which the one row using it is not.
std::string padded_plist(std::size_t size) {
    std::string body = "<plist><dict><key>Number</key><integer>0</integer></dict></plist>";
    body.resize(size, ' ');
    return body;
}

// The length rows bracket the limits: totals of 15 and 0 are below the 16 of an empty body, a body
// of 1048561 bytes is refused while 1048560 is read, and total 16 passes the length check only to
// fail as an empty plist. The last three rows reach the body and fail on encoding, a missing
// Number, or a Number that is a string rather than an integer.
INSTANTIATE_TEST_SUITE_P(
    Replies, UsbmuxReply,
    testing::Values(
        ReplyCase{"total_15", header_with_total(15), IoErrorKind::InvalidData, "Apple's USB service sent a bad message length"},
        ReplyCase{"total_0", header_with_total(0), IoErrorKind::InvalidData, "Apple's USB service sent a bad message length"},
        ReplyCase{"body_1048561", header_with_total(16 + 1048561), IoErrorKind::InvalidData,
                  "Apple's USB service sent a bad message length"},
        ReplyCase{"total_largest", header_with_total(0xFFFFFFFF), IoErrorKind::InvalidData,
                  "Apple's USB service sent a bad message length"},
        ReplyCase{"body_1048560", reply(padded_plist(1048560)), IoErrorKind::Other, nullptr},
        ReplyCase{"total_16", header_with_total(16), IoErrorKind::InvalidData,
                  "Apple's USB service sent a plist this hub cannot read"},
        ReplyCase{"not_utf8", reply("<plist><string>\xff</string></plist>"), IoErrorKind::InvalidData,
                  "the plist is not UTF-8"},
        ReplyCase{"no_number", reply("<plist><dict><key>MessageType</key><string>Result</string></dict></plist>"),
                  IoErrorKind::InvalidData, "Apple's USB service sent no result"},
        ReplyCase{"number_not_integer", reply("<plist><dict><key>Number</key><string>0</string></dict></plist>"),
                  IoErrorKind::InvalidData, "Apple's USB service sent no result"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.label); });

// Three ways a read ends without a reply, on one connection in this order: a 200 ms limit passes
// (TimedOut), a stop check already true (WouldBlock), and the service's end shut down
// (UnexpectedEnd). The shutdown comes last, since after it the first two reads could see the end
// of stream instead.
TEST(UsbmuxReplyWait, TimesOutAndStops) {
    Loopback loopback;
    auto [client, service] = loopback.pair();
    auto timed = usbmux_read_result(client, {}, 200ms);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind, IoErrorKind::TimedOut);
    // The stop check answers true at once, so the read returns WouldBlock though the connection is
    // open and quiet.
    auto stopped = usbmux_read_result(client, [] { return true; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, IoErrorKind::WouldBlock);
    // The system's own text for the code, which the cable road puts in its log line.
    EXPECT_EQ(stopped.error().text, IoError::os(WSAEWOULDBLOCK).text);
    EXPECT_FALSE(stopped.error().text.empty());
    (void)service.shutdown();
    // With the service end shut down, the reader meets end of stream before a whole header and
    // reports UnexpectedEnd with the text below.
    auto ended = usbmux_read_result(client, {});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, IoErrorKind::UnexpectedEnd);
    EXPECT_EQ(ended.error().text, "failed to fill whole buffer");
}

struct ConnectCase {
    const char* label;
    json number;
    IoErrorKind kind;
    const char* text;
};

void PrintTo(const ConnectCase& c, std::ostream* out) { corvantine::test::print_quoted_ascii(c.label, out); }

class UsbmuxConnect : public testing::TestWithParam<ConnectCase> {};

// The result is ordered for a device id above 2^32 (1234567890123 > 4294967296), so the request
// checks below also show the id travels whole rather than cut to 32 bits. Every row is a failure,
// so the call always returns an error.
TEST_P(UsbmuxConnect, GivesTheResult) {
    const ConnectCase& c = GetParam();
    Multiplexer service;
    service.order({{"do", "result"}, {"id", 1234567890123ULL}, {"number", c.number}});
    auto socket = connect_usbmux_at(service.address(), {});
    ASSERT_TRUE(socket) << socket.error().text;
    auto result = usbmux_connect(*socket, 1234567890123ULL, kPhoneCameraPort, {}, 5s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_EQ(result.error().kind, c.kind);
    // The request as the service read it, keys in order, port bytes swapped.
    const auto request = service.request("Connect");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["keys"],
              json({"MessageType", "DeviceID", "PortNumber", "ClientVersionString", "ProgName"}));
    EXPECT_EQ((*request)["message"]["DeviceID"], 1234567890123ULL);
    EXPECT_EQ((*request)["message"]["PortNumber"], 61495);
    EXPECT_EQ((*request)["message"]["ProgName"], "Corvantine");
    EXPECT_EQ((*request)["message"]["ClientVersionString"], "Corvantine");
    // The header's first field is compared with itself, so it goes unchecked; the other three must
    // be the fixed values.
    EXPECT_EQ((*request)["header"], json({(*request)["header"][0], 1, 8, 1}));
}

// Numbers 2 and 3 map to their own kinds; another number, here 7, becomes Other with the number in
// the text.
INSTANTIATE_TEST_SUITE_P(
    Results, UsbmuxConnect,
    testing::Values(ConnectCase{"gone_2", 2, IoErrorKind::NotFound, "the phone is no longer attached"},
                    ConnectCase{"nothing_listens_3", 3, IoErrorKind::ConnectionRefused,
                                "nothing listens on that port on the phone"},
                    ConnectCase{"refused_7", 7, IoErrorKind::Other, "Apple's USB service refused the request (7)"},
                    ConnectCase{"missing", nullptr, IoErrorKind::InvalidData, "Apple's USB service sent no result"}),
    [](const testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvantine::protocol
