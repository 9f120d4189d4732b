// The camera sender's direct-mode listener against viewers played by Python:
// how many it takes, whom it admits, whom it refuses and with which close,
// and who gives way to whom.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sender/viewer_peers.h"

namespace corvantine::test {
namespace {

using namespace std::chrono_literals;
using protocol::SenderStatus;

const std::string kIdA(32, 'a');
const std::string kIdB(32, 'b');

TEST(SenderListener, UpgradesWithTheCameraHeadersAndDropsANinthConnectionBeforeAnyUpgrade) {
    ListeningSender camera;
    camera.sender->set_name("Gym A/1");
    Viewers viewers(camera.port);
    for (int i = 0; i < 8; ++i) viewers.dial("s" + std::to_string(i), "silent");
    for (int i = 0; i < 8; ++i) {
        const auto request = viewers.take("s" + std::to_string(i), "request");
        ASSERT_TRUE(request) << i;
        EXPECT_EQ((*request)["path"], "/local/camera/v1/ingest");
        EXPECT_EQ((*request)["camera"], "Gym%20A%2F1");
        EXPECT_EQ((*request)["camera_id"], test_sender_config().camera_id);
    }
    viewers.dial("ninth", "silent");
    const auto ninth = viewers.take("ninth", "ended");
    ASSERT_TRUE(ninth);
    EXPECT_FALSE((*ninth)["got_request"]);
    // The silent ones give up their handshake; their places are free again.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(viewers.take("s" + std::to_string(i), "ended"));
    viewers.dial("tenth", "silent");
    EXPECT_TRUE(viewers.take("tenth", "request"));
}

TEST(SenderListener, AViewerIsToldTheCameraIsWithTessaryWhileItStreamsToTheHub) {
    PeerProcess hub({CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/ingest_peer.py"});
    const auto hub_port = hub.read_line();
    ASSERT_TRUE(hub_port);
    ListeningSender camera;
    camera.sender->set_hub_pairing(pairing_to(std::stoi(*hub_port)));
    ASSERT_TRUE(await_status(*camera.sender, [](const SenderStatus& s) { return s.streaming; }));
    Viewers viewers(camera.port);
    viewers.obs("v", kIdA);
    const auto close = viewers.take("v", "close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["code"], 4003);
    EXPECT_EQ((*close)["reason"], "This camera is with Tessary.");
    EXPECT_TRUE(viewers.take("v", "ended"));
    EXPECT_FALSE(viewers.seen("v", "message"));
    EXPECT_EQ(camera.sender->status().connection_kind, protocol::kDialedConnection);
}

TEST(SenderListener, ALocalPeerWithoutIdentityIsTessaryAndTheStreamingViewerGetsA4003) {
    ListeningSender camera;
    Viewers viewers(camera.port);
    viewers.obs("v", kIdA);
    ASSERT_TRUE(viewers.take_message("v", kHelloType));
    ASSERT_TRUE(viewers.take_message("v", kStreamConfigType));
    viewers.dial("tessary", "hub", {{"hub_name", "Main Hall"}, {"hub_id", "hub-1"}});
    const auto answered = viewers.take("tessary", "answered");
    const auto close = viewers.take("v", "close");
    ASSERT_TRUE(answered);
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["code"], 4003);
    EXPECT_EQ((*close)["reason"], "This camera is with Tessary.");
    EXPECT_LT((*close)["t"].get<double>() - (*answered)["t"].get<double>(), 0.25)
        << "the viewer gives way within 250 ms of Tessary's answer";
    EXPECT_TRUE(viewers.take("v", "ended"));
    EXPECT_TRUE(viewers.take_message("tessary", kHelloType));
    EXPECT_TRUE(viewers.take_message("tessary", kStreamConfigType));
    const auto status = await_status(*camera.sender, [](const SenderStatus& s) { return s.streaming; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->connection_kind, protocol::kHandedOverConnection);
    EXPECT_EQ(status->peer_hub_name, "Main Hall");
    // The hub was seen: from now on viewers are refused.
    viewers.obs("late", kIdA);
    const auto refused = viewers.take("late", "close");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["code"], 4003);
}

TEST(SenderListener, LocalViewersDisplaceOnlyOneWithTheSameId) {
    ListeningSender camera;
    Viewers viewers(camera.port);
    viewers.obs("first", kIdA);
    ASSERT_TRUE(viewers.take_message("first", kHelloType));
    viewers.obs("other", kIdB);
    const auto other = viewers.take("other", "ended");
    ASSERT_TRUE(other);
    EXPECT_TRUE((*other)["got_request"]);
    EXPECT_FALSE(viewers.seen("other", "message"));
    EXPECT_FALSE(viewers.seen("first", "ended")) << "a local viewer with another id does not displace it";
    viewers.obs("again", kIdA);
    EXPECT_TRUE(viewers.take("first", "ended"));
    EXPECT_FALSE(viewers.seen("first", "close")) << "it is ended without a close code";
    EXPECT_TRUE(viewers.take_message("again", kHelloType));
    EXPECT_TRUE(viewers.take_message("again", kStreamConfigType));
}

// Every peer counts as remote: a remote viewer only waits, watched.
protocol::SenderConfig all_remote() {
    protocol::SenderConfig config = test_sender_config();
    config.all_remote = true;
    return config;
}

TEST(SenderListener, RemotePeersWaitAndOneWithTheSameIdDisplacesTheWaitingOne) {
    ListeningSender camera(all_remote());
    Viewers viewers(camera.port);
    viewers.dial("nobody", "plain");
    const auto nobody = viewers.take("nobody", "ended");
    ASSERT_TRUE(nobody) << "a remote peer without identity is simply disconnected";
    EXPECT_FALSE(viewers.seen("nobody", "close"));

    viewers.obs("waiting", kIdA);
    ASSERT_TRUE(viewers.take("waiting", "answered"));
    viewers.obs("stranger", kIdB);
    ASSERT_TRUE(viewers.take("stranger", "ended")) << "another id than the waiting one's is dropped";
    viewers.obs("same", kIdA);
    ASSERT_TRUE(viewers.take("same", "answered"));
    EXPECT_TRUE(viewers.take("waiting", "ended")) << "the same id takes the waiting place";
    EXPECT_FALSE(viewers.seen("same", "ended"));
    EXPECT_FALSE(viewers.seen("same", "message")) << "nobody streams to a waiting viewer";
    viewers.send_byte("same");
    EXPECT_TRUE(viewers.take("same", "ended")) << "a byte from a waiting viewer ends it";
    EXPECT_FALSE(viewers.seen("stranger", "message"));
}

}  // namespace
}  // namespace corvantine::test
