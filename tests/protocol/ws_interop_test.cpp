// Interop with Python's websockets library over loopback, in both of the
// system's roles: as the hub's client, and as the server of a WebSocket that a
// phone opens on a connection this side dialed. Messages up to 8 MiB go both
// ways, fragmented, masked and with pings between the fragments.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/text_bytes.h"
#include "protocol/ws/percent_coding.h"
#include "protocol/ws/ws_frame.h"
#include "protocol/ws/ws_handshake.h"

namespace corvantine::protocol {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using corvantine::test::bytes_of;

constexpr std::size_t kHubLimit = 8 * 1024 * 1024;

std::string peer_script() { return std::string(CORVANTINE_PEERS_DIR) + "/ws_peer.py"; }

TEST(WsInterop, HubClientAgainstPythonServer) {
    corvantine::test::PeerProcess hub({CORVANTINE_PYTHON, peer_script(), "hub", "secret"});
    const auto port = hub.read_line();
    ASSERT_TRUE(port.has_value());
    const std::string url = "ws://127.0.0.1:" + *port + "/local/camera/v1/watch?meetId=m1";

    const HttpHeader wrong[] = {{"x-corvantine-camera-key", "nope"}};
    auto refused = connect_hub(url, 2s, 11, wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoErrorKind::ConnectionRefused);
    EXPECT_EQ(refused.error().text, "the hub refused the camera: HTTP/1.1 403 Forbidden");

    const HttpHeader key[] = {{"x-corvantine-camera-key", "secret"}};
    auto answer = connect_hub(url, 2s, 12, key);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->hub_name, "Test Hub");
    EXPECT_EQ(answer->hub_id, "hub-7");
    EXPECT_FALSE(answer->obs.has_value());
    const Socket& socket = answer->socket;
    WsStream stream(socket);
    Bytes scratch;

    std::uint32_t seed = 0x9E3779B9u;
    int pings = 0;
    for (const std::size_t size : std::initializer_list<std::size_t>{0, 1, 125, 126, 65535, 65536, 1048579, kHubLimit}) {
        Bytes payload(size);
        for (auto& b : payload) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        const WsMaskKey mask{static_cast<std::uint8_t>(size), 0x5A, 0xC3, 0x0F};
        ASSERT_TRUE(send_ws_frame(socket, kWsBinary, payload, mask, scratch).has_value()) << size;
        auto ping = recv_ws_message(stream, kHubLimit);
        ASSERT_TRUE(ping.has_value()) << size << ": " << ping.error().text;
        EXPECT_EQ(ping->opcode, kWsPing) << size;
        const std::string between = "between " + std::to_string(pings++);
        EXPECT_EQ(ping->payload, Bytes(between.begin(), between.end()));
        auto echo = recv_ws_message(stream, kHubLimit);
        ASSERT_TRUE(echo.has_value()) << size << ": " << echo.error().text;
        EXPECT_EQ(echo->opcode, kWsBinary);
        EXPECT_TRUE(echo->payload == payload) << "size " << size;
    }

    ASSERT_TRUE(send_ws_frame(socket, kWsPing, bytes_of("hello"), WsMaskKey{1, 2, 3, 4}, scratch).has_value());
    auto pong = recv_ws_message(stream, kHubLimit);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, kWsPong) << "the library answers our masked ping";
    EXPECT_EQ(pong->payload, Bytes(bytes_of("hello").begin(), bytes_of("hello").end()));

    ASSERT_TRUE(send_ws_frame(socket, kWsText, bytes_of("send 8388608"), WsMaskKey{4, 3, 2, 1}, scratch).has_value());
    auto edge = recv_ws_message(stream, kHubLimit);
    ASSERT_TRUE(edge.has_value()) << edge.error().text;
    EXPECT_EQ(edge->payload.size(), kHubLimit) << "8 MiB exactly is a message";
    ASSERT_TRUE(send_ws_frame(socket, kWsText, bytes_of("send 8388609"), WsMaskKey{4, 3, 2, 1}, scratch).has_value());
    auto beyond = recv_ws_message(stream, kHubLimit);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().text, "hub message too long");

    (void)socket.shutdown();
    answer->socket.reset();
    const auto path = hub.read_line();
    EXPECT_EQ(path, "path /local/camera/v1/watch?meetId=m1");
    EXPECT_EQ(hub.read_line(), "ok");
    EXPECT_EQ(hub.wait(), 0);
}

TEST(WsInterop, PhoneOpensItsWebSocketOnAConnectionWeDialed) {
    const std::string name = "Gym A/1 \xC3\xA9";
    corvantine::test::PeerProcess phone({CORVANTINE_PYTHON, peer_script(), "phone", name, "cam-42"});
    const auto port = phone.read_line();
    ASSERT_TRUE(port.has_value());
    auto address = resolve_host_port("127.0.0.1:" + *port, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(address.has_value() && address->size() == 1);
    auto dialed = Socket::connect(address->front(), 2s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    const Socket& socket = *dialed;

    auto request = read_ws_upgrade_request(socket, 2s);
    ASSERT_TRUE(request.has_value()) << request.error().text;
    EXPECT_EQ(request->path, "/local/camera/v1/ingest");
    ASSERT_TRUE(request->camera.has_value());
    EXPECT_EQ(request->camera->name, name);
    EXPECT_EQ(request->camera->id, "cam-42");

    ASSERT_TRUE(socket.set_write_timeout(2s).has_value());
    const std::string obs_id = "00112233445566778899aabbccddeeff";
    const HttpHeader headers[] = {{"corvantine-obs", percent_encode("Studio PC")}, {"corvantine-obs-id", obs_id}};
    ASSERT_TRUE(send_ws_upgrade_answer(socket, request->key, headers).has_value());

    WsStream stream(socket);
    Bytes scratch;
    int pings = 0;
    std::vector<std::size_t> echoed;
    corvantine::Result<WsMessage, IoError> message = recv_ws_message(stream, kHubLimit);
    for (; message.has_value(); message = recv_ws_message(stream, kHubLimit)) {
        if (message->opcode == kWsPing) {
            ++pings;
            continue;
        }
        ASSERT_EQ(message->opcode, kWsBinary);
        echoed.push_back(message->payload.size());
        ASSERT_TRUE(send_ws_frame(socket, kWsBinary, message->payload, std::nullopt, scratch).has_value());
    }
    EXPECT_EQ(message.error().text, "hub message too long") << "8 MiB + 1 is refused";
    EXPECT_EQ(echoed, (std::vector<std::size_t>{0, 1, 125, 126, 65535, 65536, 1048579, kHubLimit}));
    EXPECT_EQ(pings, 6) << "one between the fragments of each message of three bytes or more";

    (void)socket.shutdown();
    dialed->reset();
    EXPECT_EQ(phone.read_line(), "obs Studio%20PC " + obs_id);
    EXPECT_EQ(phone.read_line(), "ok");
    EXPECT_EQ(phone.wait(), 0);
}

}  // namespace
}  // namespace corvantine::protocol
