// The upgrade in both roles against scripted peers on loopback: the request
// as written, tables of bad answers and requests, the head limit, silent peers
// and peers that hang up mid-head.

#include "protocol/ws/ws_handshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/text_bytes.h"
#include "protocol/ws/ws_frame.h"

namespace corvantine::protocol {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvantine::test::bytes_of;

// Reads what the other side wrote up to its blank line (or the end).
std::string read_head(const Socket& socket) {
    std::string head;
    std::uint8_t byte;
    while (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
        auto got = socket.read({&byte, 1});
        if (!got || *got == 0) break;
        head.push_back(static_cast<char>(byte));
    }
    return head;
}

std::string key_of(const std::string& request) {
    const auto key = find_header(request, "Sec-WebSocket-Key");
    return key ? std::string(*key) : std::string();
}

std::string good_answer(const std::string& key, const std::string& extra = "") {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           ws_accept_value(key) + "\r\n" + extra + "\r\n";
}

// A hub that reads the request and answers with what script makes of it.
struct ScriptedHub {
    corvantine::test::Loopback loopback;
    std::string request;
    std::thread thread;

    explicit ScriptedHub(std::function<void(const Socket&, const std::string&)> script) {
        thread = std::thread([this, script] {
            Socket peer = loopback.accept();
            request = read_head(peer);
            script(peer, request);
        });
    }
    ~ScriptedHub() { thread.join(); }
    std::string url(const std::string& path = "/local/camera/v1/ingest") const {
        return "ws://" + loopback.authority() + path;
    }
};

TEST(WsAccept, RfcSampleAndKeyFromSeed) {
    EXPECT_EQ(ws_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // 0x0102030405060708 little-endian, twice.
    EXPECT_EQ(ws_key_from_seed(0x0102030405060708ull), "CAcGBQQDAgEIBwYFBAMCAQ==");
}

TEST(ConnectHub, WritesTheRequestAndReadsTheIdentity) {
    ScriptedHub hub([](const Socket& peer, const std::string& request) {
        const std::string answer = good_answer(key_of(request), "corvantine-hub: Tessary A\r\ncorvantine-hub-id: h1\r\n");
        (void)peer.write_all(bytes_of(answer));
    });
    const HttpHeader headers[] = {{"x-corvantine-camera-key", "k 1"}, {"corvantine-camera-id", "abc"}};
    auto answer = connect_hub(hub.url("/local/camera/v1/watch?meetId=m"), 2s, 0x0102030405060708ull, headers);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_TRUE(answer->socket.valid());
    EXPECT_FALSE(answer->obs.has_value());
    EXPECT_EQ(answer->hub_name, "Tessary A");
    EXPECT_EQ(answer->hub_id, "h1");
    hub.thread.join();
    hub.thread = std::thread([] {});
    EXPECT_EQ(hub.request, "GET /local/camera/v1/watch?meetId=m HTTP/1.1\r\nHost: " + hub.loopback.authority() +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: CAcGBQQDAgEIBwYFBAMCAQ==\r\nSec-WebSocket-Version: 13\r\n"
                               "x-corvantine-camera-key: k 1\r\ncorvantine-camera-id: abc\r\n\r\n");
}

TEST(ConnectHub, AddressRules) {
    ScriptedHub hub([](const Socket& peer, const std::string& request) {
        (void)peer.write_all(bytes_of(good_answer(key_of(request))));
    });
    auto root = connect_hub("ws://" + hub.loopback.authority(), 2s, 1, {});
    ASSERT_TRUE(root.has_value()) << root.error().text;
    hub.thread.join();
    hub.thread = std::thread([] {});
    EXPECT_EQ(hub.request.substr(0, hub.request.find('\r')), "GET / HTTP/1.1") << "no path is \"/\"";

    struct Case {
        const char* url;
        const char* error;
    };
    const Case cases[] = {
        {"wss://127.0.0.1:1432/", "the hub address must start with ws://"},
        {"http://127.0.0.1:1432/", "the hub address must start with ws://"},
        {"127.0.0.1:1432", "the hub address must start with ws://"},
        {"ws://127.0.0.1/local", "the hub address did not resolve"},
    };
    for (const Case& c : cases) {
        auto result = connect_hub(c.url, 2s, 1, {});
        ASSERT_FALSE(result.has_value()) << c.url;
        EXPECT_EQ(result.error().text, c.error) << c.url;
        EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData);
    }
    corvantine::protocol::SocketAddress closed;
    {
        corvantine::test::Loopback gone;
        closed = gone.address();
    }
    auto refused = connect_hub("ws://" + closed.to_string() + "/", 2s, 1, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoErrorKind::ConnectionRefused) << "the connect error, unchanged";
}

TEST(ConnectHub, BadAnswers) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& key)> answer;
        const char* error;  // nullptr: accepted
        IoErrorKind kind = IoErrorKind::InvalidData;
    };
    const std::string valid_id = "0123456789abcdef0123456789abcdef";
    const std::string upper_id = "0123456789ABCDEF0123456789abcdef";
    auto with = [](std::string status, std::string upgrade, std::string connection, bool right_accept,
                   std::string extra = "") {
        return [=](const std::string& key) {
            std::string head = status + "\r\n";
            if (!upgrade.empty()) head += "Upgrade: " + upgrade + "\r\n";
            if (!connection.empty()) head += "Connection: " + connection + "\r\n";
            head += "Sec-WebSocket-Accept: " + (right_accept ? ws_accept_value(key) : ws_accept_value(key + "x")) + "\r\n";
            return head + extra + "\r\n";
        };
    };
    const Case cases[] = {
        {"bare 101 status", with("HTTP/1.1 101", "websocket", "Upgrade", true), nullptr},
        {"other tokens and case", with("HTTP/1.1 101 OK", "WebSocket", "keep-alive, Upgrade", true), nullptr},
        {"1010", with("HTTP/1.1 1010 x", "websocket", "Upgrade", true), "the hub refused the camera: HTTP/1.1 1010 x",
         IoErrorKind::ConnectionRefused},
        {"HTTP/1.0", with("HTTP/1.0 101 Switching Protocols", "websocket", "Upgrade", true),
         "the hub refused the camera: HTTP/1.0 101 Switching Protocols", IoErrorKind::ConnectionRefused},
        {"forbidden", with("HTTP/1.1 403 Forbidden", "", "", false), "the hub refused the camera: HTTP/1.1 403 Forbidden",
         IoErrorKind::ConnectionRefused},
        {"short status", with("HTTP/1.1 10", "websocket", "Upgrade", true), "the hub refused the camera: HTTP/1.1 10",
         IoErrorKind::ConnectionRefused},
        {"wrong accept", with("HTTP/1.1 101 Switching Protocols", "websocket", "Upgrade", false),
         "the hub's answer is not a WebSocket's"},
        {"no upgrade", with("HTTP/1.1 101 Switching Protocols", "", "Upgrade", true),
         "the hub's answer is not a WebSocket's"},
        {"upgrade to something else", with("HTTP/1.1 101 Switching Protocols", "h2c", "Upgrade", true),
         "the hub's answer is not a WebSocket's"},
        {"no connection upgrade", with("HTTP/1.1 101 Switching Protocols", "websocket", "keep-alive", true),
         "the hub's answer is not a WebSocket's"},
        {"obs id without name",
         with("HTTP/1.1 101 Switching Protocols", "websocket", "Upgrade", true, "corvantine-obs-id: " + valid_id + "\r\n"),
         "the OBS gave no valid id"},
        {"obs name without id",
         with("HTTP/1.1 101 Switching Protocols", "websocket", "Upgrade", true, "corvantine-obs: PC\r\n"),
         "the OBS gave no valid id"},
        {"upper-case obs id",
         with("HTTP/1.1 101 Switching Protocols", "websocket", "Upgrade", true,
              "corvantine-obs: PC\r\ncorvantine-obs-id: " + upper_id + "\r\n"),
         "the OBS gave no valid id"},
    };
    for (const Case& c : cases) {
        ScriptedHub hub([&](const Socket& peer, const std::string& request) {
            (void)peer.write_all(bytes_of(c.answer(key_of(request))));
        });
        auto result = connect_hub(hub.url(), 2s, 7, {});
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().text, c.error) << c.name;
            EXPECT_EQ(result.error().kind, c.kind) << c.name;
        }
    }
}

TEST(ConnectHub, ObsIdentityIsDecoded) {
    ScriptedHub hub([](const Socket& peer, const std::string& request) {
        (void)peer.write_all(bytes_of(good_answer(
            key_of(request), "Corvantine-OBS: Gym%20A%2F1%20%C3%A9\r\ncorvantine-obs-id: 0123456789abcdef0123456789abcdef\r\n")));
    });
    auto answer = connect_hub(hub.url(), 2s, 7, {});
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    ASSERT_TRUE(answer->obs.has_value());
    EXPECT_EQ(answer->obs->name, "Gym A/1 \xC3\xA9");
    EXPECT_EQ(answer->obs->id, "0123456789abcdef0123456789abcdef");
}

// A head of the given size, ending in its blank line or not.
std::string sized_answer(const std::string& key, std::size_t size, bool blank_line) {
    std::string head = good_answer(key);
    head.resize(head.size() - 2);  // without the blank line's CR LF
    const std::string filler_name = "x-filler: ";
    const std::size_t room = size - head.size() - filler_name.size() - 2 - (blank_line ? 2 : 0);
    head += filler_name + std::string(room, 'f') + "\r\n";
    if (blank_line) head += "\r\n";
    return head;
}

TEST(ConnectHub, HeadLimitSilenceAndHangUp) {
    {
        ScriptedHub hub([](const Socket& peer, const std::string& request) {
            const std::string head = sized_answer(key_of(request), kMaxHeadBytes, true);
            EXPECT_EQ(head.size(), 8192u);
            (void)peer.write_all(bytes_of(head));
        });
        auto result = connect_hub(hub.url(), 2s, 7, {});
        EXPECT_TRUE(result.has_value()) << "8,192 bytes with the blank line: " << result.error().text;
    }
    {
        ScriptedHub hub([](const Socket& peer, const std::string& request) {
            const std::string head = sized_answer(key_of(request), kMaxHeadBytes + 1, false);
            (void)peer.write_all(bytes_of(head));
            std::uint8_t byte;
            (void)peer.read({&byte, 1});  // stays until the client gives up
        });
        auto result = connect_hub(hub.url(), 2s, 7, {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "the hub's handshake response is too long");
    }
    {
        ScriptedHub hub([](const Socket& peer, const std::string&) {
            std::uint8_t byte;
            (void)peer.read({&byte, 1});  // silent until the client hangs up
        });
        const auto start = Clock::now();
        auto result = connect_hub(hub.url(), 300ms, 7, {});
        const auto took = Clock::now() - start;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, IoErrorKind::TimedOut) << result.error().text;
        EXPECT_EQ(result.error().text, kHandshakeTooSlow) << "the deadline's own text, not the socket's";
        EXPECT_GE(took, 290ms);
        EXPECT_LT(took, 1500ms);
    }
    {
        // A hub that trickles its answer never finishes within the deadline.
        ScriptedHub hub([](const Socket& peer, const std::string&) {
            for (const char c : std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n")) {
                if (!peer.write_all(bytes_of(std::string(1, c)))) return;
                std::this_thread::sleep_for(40ms);
            }
        });
        auto result = connect_hub(hub.url(), 500ms, 7, {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, IoErrorKind::TimedOut) << result.error().text;
        EXPECT_EQ(result.error().text, kHandshakeTooSlow);
    }
    {
        ScriptedHub hub([](const Socket& peer, const std::string&) {
            (void)peer.write_all(bytes_of("HTTP/1.1 101 Switching Protocols\r\nUpgr"));
        });
        const auto start = Clock::now();
        auto result = connect_hub(hub.url(), 5s, 7, {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, IoErrorKind::UnexpectedEnd) << result.error().text;
        EXPECT_LT(Clock::now() - start, 1s) << "at once, not at the deadline";
    }
}

TEST(ConnectHub, HeaderWithALineBreakWritesNothing) {
    ScriptedHub hub([](const Socket&, const std::string&) {});
    const HttpHeader headers[] = {{"x-corvantine-camera-key", "a\r\nHost: evil"}};
    auto result = connect_hub(hub.url(), 2s, 7, headers);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "a header holds a line break");
    EXPECT_EQ(result.error().kind, IoErrorKind::InvalidInput);
    hub.thread.join();
    hub.thread = std::thread([] {});
    EXPECT_EQ(hub.request, "");
    const HttpHeader bad_name[] = {{"x\n", "v"}};
    EXPECT_FALSE(check_header_line_breaks(bad_name).has_value());
}

// The server side: a camera's request written by a scripted client.
corvantine::Result<UpgradeRequest, IoError> request_from(const std::string& text, std::chrono::milliseconds timeout = 2s,
                                             bool hang_up = false) {
    corvantine::test::Loopback loopback;
    auto [camera, receiver] = loopback.pair();
    std::thread write([&, &c = camera] {
        (void)c.write_all(bytes_of(text));
        if (hang_up) (void)c.shutdown(SD_SEND);
    });
    auto result = read_ws_upgrade_request(receiver, timeout);
    write.join();
    return result;
}

TEST(ReadWsUpgradeRequest, RequestsGoodAndBad) {
    const std::string key_line = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    auto full = request_from("GET /local/camera/v1/ingest HTTP/1.1\r\nHost: x\r\n" + key_line +
                             "corvantine-camera: Gym%20A%2F1%20%C3%A9\r\nCORVANTINE-CAMERA-ID: cam-1\r\n\r\n");
    ASSERT_TRUE(full.has_value()) << full.error().text;
    EXPECT_EQ(full->path, "/local/camera/v1/ingest");
    EXPECT_EQ(full->key, "dGhlIHNhbXBsZSBub25jZQ==");
    ASSERT_TRUE(full->camera.has_value());
    EXPECT_EQ(full->camera->name, "Gym A/1 \xC3\xA9");
    EXPECT_EQ(full->camera->id, "cam-1") << "unchecked";

    auto name_only = request_from("GET /local/camera/v1/ingest HTTP/1.1\r\n" + key_line + "corvantine-camera: A\r\n\r\n");
    ASSERT_TRUE(name_only.has_value());
    EXPECT_FALSE(name_only->camera.has_value());

    struct Case {
        std::string request;
        const char* error;
    };
    const Case cases[] = {
        {"POST /local/camera/v1/ingest HTTP/1.1\r\n" + key_line + "\r\n", "the camera did not ask for a WebSocket"},
        {"GET /x HTTP/1.0\r\n" + key_line + "\r\n", "the camera did not ask for a WebSocket"},
        {"GET HTTP/1.1\r\n" + key_line + "\r\n", "the camera did not ask for a WebSocket"},
        {"GET /x HTTP/1.1\r\nHost: x\r\n\r\n", "the camera's request has no Sec-WebSocket-Key"},
        {"GET /x HTTP/1.1\r\n" + std::string(kMaxHeadBytes, 'a'), "the camera's request is too long"},
    };
    for (const Case& c : cases) {
        auto result = request_from(c.request);
        ASSERT_FALSE(result.has_value()) << c.request.substr(0, 40);
        EXPECT_EQ(result.error().text, c.error) << c.request.substr(0, 40);
        EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData);
    }
    auto empty_path = request_from("GET  HTTP/1.1\r\n" + key_line + "\r\n");
    ASSERT_TRUE(empty_path.has_value());
    EXPECT_EQ(empty_path->path, "");

    const auto start = Clock::now();
    auto silent = request_from("GET /x HTTP/1.1\r\n", 200ms);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(silent.error().text, kHandshakeTooSlow);
    EXPECT_LT(Clock::now() - start, 1500ms);
    auto hung_up = request_from("GET /x HTTP/1.1\r\nHo", 5s, true);
    ASSERT_FALSE(hung_up.has_value());
    EXPECT_EQ(hung_up.error().kind, IoErrorKind::UnexpectedEnd);
}

TEST(ReadWsUpgradeRequest, LeavesTheFirstFrameInTheSocketAndAnswers) {
    corvantine::test::Loopback loopback;
    auto [camera, receiver] = loopback.pair();
    std::vector<std::uint8_t> scratch;
    build_ws_frame(scratch, kWsBinary, {}, WsMaskKey{1, 2, 3, 4});
    std::string bytes = "GET /local/camera/v1/ingest HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n\r\n";
    bytes.append(scratch.begin(), scratch.end());
    ASSERT_TRUE(camera.write_all(bytes_of(bytes)).has_value());
    auto request = read_ws_upgrade_request(receiver, 2s);
    ASSERT_TRUE(request.has_value());
    WsStream stream(receiver);
    auto first = recv_ws_message(stream, 100);
    ASSERT_TRUE(first.has_value()) << "the frame after the head is still there";
    EXPECT_EQ(first->opcode, kWsBinary);

    const HttpHeader headers[] = {{"corvantine-obs", "PC%201"}, {"corvantine-obs-id", "0123456789abcdef0123456789abcdef"}};
    ASSERT_TRUE(send_ws_upgrade_answer(receiver, "dGhlIHNhbXBsZSBub25jZQ==", headers).has_value());
    EXPECT_EQ(read_head(camera),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\ncorvantine-obs: PC%201\r\n"
              "corvantine-obs-id: 0123456789abcdef0123456789abcdef\r\n\r\n");
    const HttpHeader broken[] = {{"corvantine-obs", "a\rb"}};
    EXPECT_EQ(send_ws_upgrade_answer(receiver, "k", broken).error().text, "a header holds a line break");
}

TEST(FindHeader, NamesTrimmedCaseIgnoredFirstWins) {
    const std::string head = "HTTP/1.1 101 x\r\nUpgrade :  websocket \r\nupgrade: second\r\nNoColon\r\nX: a:b\r\n\r\n";
    EXPECT_EQ(find_header(head, "UPGRADE"), "websocket");
    EXPECT_EQ(find_header(head, "x"), "a:b");
    EXPECT_EQ(find_header(head, "HTTP/1.1 101 x"), std::nullopt) << "the first line is no header";
    EXPECT_EQ(find_header(head, "missing"), std::nullopt);
    EXPECT_TRUE(connection_has_upgrade(" keep-alive ,UPGRADE"));
    EXPECT_FALSE(connection_has_upgrade("upgraded"));
    EXPECT_FALSE(upgrade_is_websocket("websocket2"));
}

}  // namespace
}  // namespace corvantine::protocol
