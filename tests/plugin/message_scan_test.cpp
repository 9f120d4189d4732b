// Where the message scan draws the line: the frames of one message may reach
// exactly 8 MiB + 1 KiB from its first byte, headers included, and no further.

#include "plugin/socket/message_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using corvantine::plugin::kHubMessageFrameLimit;
using corvantine::plugin::MessageScan;
using corvantine::plugin::scan_ws_message;

// A frame header with a 64-bit length, optionally masked; the payload is not appended.
void push_header(std::vector<std::uint8_t>& out, std::uint8_t first, std::uint64_t length, bool masked) {
    out.push_back(first);
    out.push_back(static_cast<std::uint8_t>((masked ? 0x80 : 0) | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    if (masked) out.insert(out.end(), {1, 2, 3, 4});
}

TEST(MessageScan, FramesMayReachTheLimitExactly) {
    struct Case {
        std::uint64_t lead_payload;  // a non-final fragment of this size first; 0: none
        bool masked;
        std::int64_t past_limit;  // where the announced frame ends, relative to the limit
        MessageScan::State state;
    };
    const Case cases[] = {
        {0, false, 0, MessageScan::Incomplete},  {0, false, 1, MessageScan::TooLong},
        {0, true, 0, MessageScan::Incomplete},   {0, true, 1, MessageScan::TooLong},
        {1000, false, 0, MessageScan::Incomplete}, {1000, false, 1, MessageScan::TooLong},
        {1000, true, -1, MessageScan::Incomplete}, {1000, true, 1, MessageScan::TooLong},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes;
        if (c.lead_payload > 0) {
            push_header(bytes, 0x02, c.lead_payload, false);
            bytes.resize(bytes.size() + c.lead_payload);
        }
        const std::size_t header = 10 + (c.masked ? 4 : 0);
        const std::uint64_t length = kHubMessageFrameLimit + c.past_limit - bytes.size() - header;
        push_header(bytes, c.lead_payload > 0 ? 0x80 : 0x82, length, c.masked);
        const MessageScan scan = scan_ws_message(bytes.data(), 0, 0, bytes.size());
        EXPECT_EQ(scan.state, c.state) << c.lead_payload << " " << c.masked << " " << c.past_limit;
        if (c.state == MessageScan::Incomplete) {
            // The scan stops at the frame still missing its payload, to resume there.
            EXPECT_EQ(scan.end, bytes.size() - header);
        }
    }
}

TEST(MessageScan, CountsFromTheMessageStartNotFromTheBuffer) {
    // A message already handed out lies before `start`; it does not count.
    std::vector<std::uint8_t> bytes(2000, 0);
    const std::size_t start = bytes.size();
    push_header(bytes, 0x82, kHubMessageFrameLimit - 10, false);
    EXPECT_EQ(scan_ws_message(bytes.data(), start, start, bytes.size()).state, MessageScan::Incomplete);
    // Resuming at a later frame still counts the earlier fragments of the message.
    std::vector<std::uint8_t> fragments;
    push_header(fragments, 0x02, 3, false);
    fragments.insert(fragments.end(), {7, 8, 9});
    const std::size_t resume = fragments.size();
    push_header(fragments, 0x80, kHubMessageFrameLimit - resume - 10 + 1, false);
    EXPECT_EQ(scan_ws_message(fragments.data(), 0, resume, fragments.size()).state, MessageScan::TooLong);
}

}  // namespace
