// The camera sender's direct-mode listener against viewers played by Python:
// how many it takes, whom it admits, whom it refuses and with which close,
// and who gives way to whom.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sender/viewer_peers.h"

namespace corvantine::test {
namespace {

using namespace std::chrono_literals;
using protocol::SenderStatus;
using Clock = std::chrono::steady_clock;

// Two distinct 32-character viewer ids, so tests can tell displacement by the same id apart from
// refusal of another id.
const std::string kIdA(32, 'a');
const std::string kIdB(32, 'b');

TEST(SenderListener, UpgradesWithTheCameraHeadersAndDropsANinthConnectionBeforeAnyUpgrade) {
    ListeningSender camera;
    camera.sender->set_name("Gym A/1");
    Viewers viewers(camera.port);
    // Silent viewers never answer the upgrade, so all eight stay pending at once.
    for (int i = 0; i < 8; ++i) viewers.dial("s" + std::to_string(i), "silent");
    for (int i = 0; i < 8; ++i) {
        const auto request = viewers.take("s" + std::to_string(i), "request");
        ASSERT_TRUE(request) << i;
        EXPECT_EQ((*request)["path"], "/local/camera/v1/ingest");
        // The camera name is percent-encoded in the request: "Gym A/1" has its space sent as %20
        // and its slash as %2F.
        EXPECT_EQ((*request)["camera"], "Gym%20A%2F1");
        EXPECT_EQ((*request)["camera_id"], test_sender_config().camera_id);
    }
    viewers.dial("ninth", "silent");
    const auto ninth = viewers.take("ninth", "ended");
    ASSERT_TRUE(ninth);
    // The ninth connection is ended without ever receiving a request, so the listener refuses it
    // before any upgrade starts.
    EXPECT_FALSE((*ninth)["got_request"]);
    // The silent ones give up their handshake; their places are free again.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(viewers.take("s" + std::to_string(i), "ended"));
    // Once the eight pending handshakes have ended, a new dial gets its request again, showing
    // that freed places count once more.
    viewers.dial("tenth", "silent");
    EXPECT_TRUE(viewers.take("tenth", "request"));
}

TEST(SenderListener, AViewerIsToldTheCameraIsWithTessaryWhileItStreamsToTheHub) {
    PeerProcess hub({CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/ingest_peer.py"});
    const auto hub_port = hub.read_line();
    ASSERT_TRUE(hub_port);
    ListeningSender camera;
    camera.sender->set_hub_pairing(pairing_to(std::stoi(*hub_port)));
    // Waiting until the sender streams to the hub makes the refusal below come from that stream
    // rather than from a race with the pairing.
    ASSERT_TRUE(await_status(*camera.sender, [](const SenderStatus& s) { return s.streaming; }));
    Viewers viewers(camera.port);
    viewers.obs("v", kIdA);
    const auto close = viewers.take("v", "close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["code"], 4003);
    EXPECT_EQ((*close)["reason"], "This camera is with Tessary.");
    EXPECT_TRUE(viewers.take("v", "ended"));
    EXPECT_FALSE(viewers.seen("v", "message"));
    // The refused viewer leaves the hub stream in place: the status still reports the dialed
    // connection.
    EXPECT_EQ(camera.sender->status().connection_kind, protocol::kDialedConnection);
}

TEST(SenderListener, ALocalPeerWithoutIdentityIsTessaryAndTheStreamingViewerGetsA4003) {
    ListeningSender camera;
    Viewers viewers(camera.port);
    viewers.obs("v", kIdA);
    ASSERT_TRUE(viewers.take_message("v", kHelloType));
    ASSERT_TRUE(viewers.take_message("v", kStreamConfigType));
    // A hub-mode peer carries hub_name and hub_id but no viewer id, and the streaming local viewer
    // must give way to it.
    viewers.dial("tessary", "hub", {{"hub_name", "Main Hall"}, {"hub_id", "hub-1"}});
    const auto answered = viewers.take("tessary", "answered");
    const auto close = viewers.take("v", "close");
    ASSERT_TRUE(answered);
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["code"], 4003);
    EXPECT_EQ((*close)["reason"], "This camera is with Tessary.");
    // 250 ms for the viewer to give way, with room for a loaded machine (and wine).
    constexpr double kGiveWaySeconds = 0.25 + 0.75;
    // The "t" fields are timestamps reported by the peers, in seconds. Both the close and the end
    // must come less than 1.0 s after the peer's answer.
    EXPECT_LT((*close)["t"].get<double>() - (*answered)["t"].get<double>(), kGiveWaySeconds)
        << "the viewer is told to give way at once";
    const auto ended = viewers.take("v", "ended");
    ASSERT_TRUE(ended);
    EXPECT_LT((*ended)["t"].get<double>() - (*answered)["t"].get<double>(), kGiveWaySeconds)
        << "the viewer is gone within 250 ms of Tessary's answer";
    EXPECT_TRUE(viewers.take_message("tessary", kHelloType));
    EXPECT_TRUE(viewers.take_message("tessary", kStreamConfigType));
    const auto status = await_status(*camera.sender, [](const SenderStatus& s) { return s.streaming; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->connection_kind, protocol::kHandedOverConnection);
    // The hub name in the status is the one the peer sent when it dialed.
    EXPECT_EQ(status->peer_hub_name, "Main Hall");
    // The hub was seen: from now on viewers are refused.
    viewers.obs("late", kIdA);
    const auto refused = viewers.take("late", "close");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["code"], 4003);
}

TEST(SenderListener, TessaryOnThisComputerIsTakenAtOnceAfterTheHubRefusedTheCamera) {
    using nlohmann::json;
    const json refusing = {{"steps", {{{"await", "stream_config"}}, {{"close", {{"code", 4001}, {"reason", "Update the camera app"}}}}}}};
    StandinProcess standin(json{{"ingest", {refusing}}});
    ListeningSender camera;
    camera.sender->set_hub_pairing(pairing_to(standin.port()));
    ASSERT_TRUE(await_status(*camera.sender, [](const SenderStatus& s) { return !s.streaming && s.error_sticky; }));
    Viewers viewers(camera.port);
    const auto dialed = Clock::now();
    viewers.dial("tessary", "hub", {{"hub_name", "Main Hall"}, {"hub_id", "hub-1"}});
    // The 15 s wait exceeds the 5 s bound below, so a slow hand-over fails that bound rather than
    // this take.
    ASSERT_TRUE(viewers.take_message("tessary", kStreamConfigType, 15s));
    EXPECT_LT(Clock::now() - dialed, 5s) << "the hand-over does not wait out the refused hub's 10 s";
}

TEST(SenderListener, LocalViewersDisplaceOnlyOneWithTheSameId) {
    ListeningSender camera;
    Viewers viewers(camera.port);
    viewers.obs("first", kIdA);
    ASSERT_TRUE(viewers.take_message("first", kHelloType));
    viewers.obs("other", kIdB);
    const auto other = viewers.take("other", "ended");
    ASSERT_TRUE(other);
    // The other id does get the upgrade request but is ended before any message.
    EXPECT_TRUE((*other)["got_request"]);
    EXPECT_FALSE(viewers.seen("other", "message"));
    EXPECT_FALSE(viewers.seen("first", "ended")) << "a local viewer with another id does not displace it";
    viewers.obs("again", kIdA);
    // A later local viewer with the same id as the first ends the first one and takes its place,
    // receiving hello and stream_config.
    EXPECT_TRUE(viewers.take("first", "ended"));
    EXPECT_FALSE(viewers.seen("first", "close")) << "it is ended without a close code";
    EXPECT_TRUE(viewers.take_message("again", kHelloType));
    EXPECT_TRUE(viewers.take_message("again", kStreamConfigType));
}

// Every peer counts as remote: a remote viewer only waits, watched.
protocol::SenderConfig all_remote() {
    protocol::SenderConfig config = test_sender_config();
    // With all_remote set, even loopback peers are handled as remote, so these tests run on one
    // machine.
    config.all_remote = true;
    return config;
}

TEST(SenderListener, RemotePeersWaitAndOneWithTheSameIdDisplacesTheWaitingOne) {
    ListeningSender camera(all_remote());
    Viewers viewers(camera.port);
    viewers.dial("nobody", "plain");
    // A plain dial carries no identity, and in all-remote mode it is ended without a close frame.
    const auto nobody = viewers.take("nobody", "ended");
    ASSERT_TRUE(nobody) << "a remote peer without identity is simply disconnected";
    EXPECT_FALSE(viewers.seen("nobody", "close"));

    // Two remote viewers of different ids: the camera reads their answers on
    // threads of their own, so either may be admitted first. That one waits, and
    // the other id is dropped.
    viewers.obs("a", kIdA);
    viewers.obs("b", kIdB);
    ASSERT_TRUE(viewers.take("a", "answered"));
    ASSERT_TRUE(viewers.take("b", "answered"));
    std::string waiting;
    std::string dropped;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Each round polls both viewers for 50 ms each, for up to 60 s. The first to end is the
    // dropped one, and the other must be the waiting one.
    while (dropped.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const char* name : {"a", "b"}) {
            if (viewers.take(name, "ended", 50ms)) {
                dropped = name;
                waiting = dropped == "a" ? "b" : "a";
                break;
            }
        }
    }
    ASSERT_FALSE(dropped.empty()) << "another id than the waiting one's is dropped";
    // Now one surely waits: a later viewer of the other id is dropped, not let in its place.
    viewers.obs("other", dropped == "a" ? kIdA : kIdB);
    EXPECT_TRUE(viewers.take("other", "ended")) << "another id than the waiting one's is dropped";
    // Going 600 ms without an end is taken as showing that the waiting viewer was kept.
    EXPECT_FALSE(viewers.take(waiting, "ended", 600ms)) << "the waiting one stays";
    viewers.obs("same", waiting == "a" ? kIdA : kIdB);
    ASSERT_TRUE(viewers.take("same", "answered"));
    // A viewer with the same id as the waiting one replaces it rather than being dropped.
    EXPECT_TRUE(viewers.take(waiting, "ended")) << "the same id takes the waiting place";
    EXPECT_FALSE(viewers.take("same", "ended", 600ms)) << "it waits, watched";
    EXPECT_FALSE(viewers.seen("same", "message")) << "nobody streams to a waiting viewer";
    viewers.send_byte("same");
    // Any byte from a waiting viewer ends its connection.
    EXPECT_TRUE(viewers.take("same", "ended")) << "a byte from a waiting viewer ends it";
    EXPECT_FALSE(viewers.seen(dropped, "message"));
    EXPECT_FALSE(viewers.seen("other", "message"));
}

TEST(SenderListener, WhileALocalViewerStreamsARemoteOneWaitsOnlyWithTheSameId) {
    ListeningSender camera;
    Viewers viewers(camera.port);
    viewers.obs("local", kIdA);
    ASSERT_TRUE(viewers.take_message("local", kHelloType));
    // The true argument makes the viewer remote. If the peer can find no non-loopback address it
    // reports no_remote_address, and the test is skipped.
    viewers.obs("remote-other", kIdB, true);
    if (viewers.take("remote-other", "no_remote_address", 1s)) {
        GTEST_SKIP() << "this computer has no address but loopback ones";
    }
    ASSERT_TRUE(viewers.take("remote-other", "answered"));
    EXPECT_TRUE(viewers.take("remote-other", "ended")) << "another id than the streaming viewer's is dropped";
    viewers.obs("remote-same", kIdA, true);
    ASSERT_TRUE(viewers.take("remote-same", "answered"));
    EXPECT_FALSE(viewers.take("remote-same", "ended", 600ms)) << "the same id waits";
    viewers.send_byte("remote-same");
    EXPECT_TRUE(viewers.take("remote-same", "ended"));
    EXPECT_FALSE(viewers.seen("remote-same", "message"));
    // Neither remote viewer, not even one with the same id, ends the streaming local viewer.
    EXPECT_FALSE(viewers.seen("local", "ended")) << "remote viewers never displace the local one";
}

// A listening socket on the port, on every address.
protocol::Socket listen_on(std::uint16_t port, std::uint32_t address = INADDR_ANY) {
    (void)protocol::ensure_winsock();
    // ensure_winsock's result is ignored; on failure the bind and listen expectations below are
    // what fail.
    protocol::Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(address);
    // The port and address are converted to network byte order. A port of 0 lets the system pick a
    // free one, and local_address reads it back.
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    // EXPECT rather than ASSERT, because the function returns a value. A failure is recorded, but
    // the socket is still returned.
    EXPECT_EQ(listen(listener.get(), 16), 0);
    return listener;
}

protocol::SocketAddress loopback_at(std::uint16_t port) {
    // Resolves with a 2 s deadline. If resolution fails or finds nothing, a default SocketAddress
    // is returned, and the connect that uses it is expected to fail and be retried.
    auto resolved = protocol::resolve_host_port("127.0.0.1:" + std::to_string(port), Clock::now() + 2s);
    return resolved && !resolved->empty() ? resolved->front() : protocol::SocketAddress{};
}

TEST(SenderListener, TheHubWatcherTriesAnUnreachableHubAfter250And500MsThenOnceAndTwiceASecond) {
    ListeningSender camera;
    Viewers viewers(camera.port);
    viewers.obs("v", kIdA);
    ASSERT_TRUE(viewers.take_message("v", kStreamConfigType));
    // A "hub" that takes each connection and hangs up at once.
    protocol::Socket hub = listen_on(0, INADDR_LOOPBACK);
    const auto hub_port = hub.local_address()->port();
    std::vector<Clock::time_point> dials;
    // Accepts up to five connections within 10 s and records when each arrived. Each accepted
    // socket is destroyed at the end of its iteration, which hangs up at once.
    std::thread taker([&] {
        const auto deadline = Clock::now() + 10s;
        while (dials.size() < 5 && Clock::now() < deadline) {
            auto ready = hub.wait_readable(100);
            // wait_readable(100) returns nothing on error and false on timeout; both cases simply
            // poll again until the deadline.
            if (!ready || !*ready) continue;
            protocol::Socket taken(accept(hub.get(), nullptr, nullptr));
            dials.push_back(Clock::now());
        }
    });
    // Set while the viewer streams, so only the hub watcher dials.
    camera.sender->set_hub_pairing(pairing_to(hub_port));
    // dials is written only by the taker thread, so it is read only after the join.
    taker.join();
    ASSERT_EQ(dials.size(), 5u);
    const std::chrono::milliseconds nominal[] = {250ms, 500ms, 1000ms, 2000ms};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(dials[i + 1] - dials[i]);
        // Each gap must lie between its nominal value minus 30 ms and plus 700 ms. For example,
        // the first gap must fall in [220, 950) ms and the fourth in [1970, 2700) ms.
        EXPECT_GE(gap, nominal[i] - 30ms) << i;
        EXPECT_LT(gap, nominal[i] + 700ms) << i;
    }
    EXPECT_FALSE(viewers.seen("v", "close")) << "the viewer streams on while no hub answers";
    EXPECT_FALSE(viewers.seen("v", "ended"));
}

TEST(SenderListener, WhenThePairedHubAnswersTheViewerGetsA4003AndTheCameraGoesToTheHub) {
    ListeningSender camera;
    Viewers viewers(camera.port);
    viewers.obs("v", kIdA);
    ASSERT_TRUE(viewers.take_message("v", kStreamConfigType));
    PeerProcess hub({CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/ingest_peer.py"});
    // The hub peer prints its listening port as its first line, and then one line per event it
    // sees.
    const auto hub_port = hub.read_line();
    ASSERT_TRUE(hub_port);
    camera.sender->set_hub_pairing(pairing_to(std::stoi(*hub_port)));
    const auto close = viewers.take("v", "close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["code"], 4003);
    EXPECT_EQ((*close)["reason"], "This camera is with Tessary.");
    EXPECT_EQ(hub.read_line(), "request /local/camera/v1/ingest");
    const auto hello = hub.read_line();
    ASSERT_TRUE(hello);
    // rfind(..., 0) == 0 checks only that the line starts with "message 1 "; the rest of the first
    // message is not compared.
    EXPECT_EQ(hello->rfind("message 1 ", 0), 0u) << *hello;
    const auto status = await_status(*camera.sender, [](const SenderStatus& s) { return s.streaming; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->connection_kind, protocol::kDialedConnection);
}

TEST(SenderListener, APortInUseIsTriedAgainUntilItIsFree) {
    const std::uint16_t port = free_port();
    std::optional<protocol::Socket> occupier = listen_on(port);
    protocol::SenderConfig config = test_sender_config();
    config.listen_port = port;
    protocol::CameraSender sender = spawn_sender(config);
    // The 600 ms lets the sender's bind fail a few times while the port is still held.
    std::this_thread::sleep_for(600ms);  // a few tries fail meanwhile
    // Resetting the optional destroys the occupying socket and frees the port.
    occupier.reset();
    std::optional<protocol::Socket> viewer;
    const auto deadline = Clock::now() + 10s;
    // The loop redials every 20 ms until one connect succeeds or 10 s pass.
    while (!viewer && Clock::now() < deadline) {
        auto dialed = protocol::Socket::connect(loopback_at(port), 1s);
        if (dialed) viewer = std::move(*dialed);
        else std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(viewer) << "the camera listens once the port is free";
    ASSERT_TRUE(viewer->set_read_timeout(5s));
    // The buffer is 36 bytes, exactly the length of "GET /local/camera/v1/ingest HTTP/1.1", so
    // only the request line is read and compared.
    std::string request(36, '\0');
    ASSERT_TRUE(viewer->read_exact({reinterpret_cast<std::uint8_t*>(request.data()), request.size()}));
    EXPECT_EQ(request, "GET /local/camera/v1/ingest HTTP/1.1");
}

}  // namespace
}  // namespace corvantine::test
