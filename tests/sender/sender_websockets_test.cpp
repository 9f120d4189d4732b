// The camera sender against a plain ingest server of Python's websockets
// library, which refuses any client frame that is not masked.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "sender/sender_peer.h"

namespace corvantine::test {
namespace {

using protocol::SenderStatus;

TEST(SenderWebsockets, HandshakeMaskedMessagesAndTheClosingFrameReachTheLibrary) {
    PeerProcess peer({CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/ingest_peer.py"});
    const auto port = peer.read_line();
    ASSERT_TRUE(port);
    protocol::CameraSender sender = spawn_sender();
    sender.set_stream_config(test_stream_config());
    sender.set_hub_pairing(pairing_to(std::stoi(*port)));
    EXPECT_EQ(peer.read_line(), "request /local/camera/v1/ingest");
    const protocol::SenderConfig config = test_sender_config();
    const std::size_t hello_bytes = 1 + 2 + 1 + config.camera_id.size() + 1 + config.device_label.size() + 1 +
                                    config.camera_name.size();
    EXPECT_EQ(peer.read_line(), "message 1 " + std::to_string(hello_bytes));
    ASSERT_TRUE(await_status(sender, [](const SenderStatus& s) { return s.streaming; }));
    sender.status();  // clears the stream start's key-frame request
    push_picture(sender, true, 33'333, 200'000);
    // Probes, stream configuration and picture; the peer asks for a key frame
    // once the picture arrives, after the request of the stream start was cleared.
    std::vector<std::string> types;
    while (types.size() < 16 && (types.empty() || types.back() != "3")) {
        const auto line = peer.read_line();
        ASSERT_TRUE(line);
        ASSERT_EQ(line->rfind("message ", 0), 0u) << *line;
        types.push_back(line->substr(8, line->find(' ', 8) - 8));
        if (types.back() == "3") {
            EXPECT_EQ(*line, "message 3 " + std::to_string(200'000 + 31));
        }
    }
    const auto config_at = std::find(types.begin(), types.end(), "2");
    ASSERT_EQ(types.back(), "3");
    EXPECT_LT(config_at, types.end() - 1);
    EXPECT_TRUE(await_status(sender, [](const SenderStatus& s) { return s.key_frame_wanted; }));
    sender.stop();
    std::optional<std::string> line;
    while ((line = peer.read_line()) && line->rfind("message", 0) == 0) {
    }
    EXPECT_EQ(line, "closed 1000");
}

}  // namespace
}  // namespace corvantine::test
