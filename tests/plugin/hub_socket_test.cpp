// The hub socket against the Tessary stand-in: its websockets sessions (the
// library as an independent peer) and its raw byte sessions (exact frames).

#include "plugin/socket/hub_socket.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/sdk_gaps.h"
#include "protocol/wire/camera_message.h"
#include "protocol/wire/hub_request.h"
#include "standin_process.h"
#include "support/loopback.h"

namespace {

using corvantine::plugin::HubSocket;
using corvantine::plugin::open_hub_socket;
using corvantine::plugin::read_hub_message;
using corvantine::plugin::send_hub_message;
using corvantine::protocol::Bytes;
using corvantine::protocol::HubRequest;
using corvantine::test::StandinProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Bytes hex_bytes(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The outcome of reading until something other than "nothing" comes, or the time is up.
struct Outcome {
    std::optional<Bytes> payload;
    std::string error;  // empty when a payload came or the time ran out
};

Outcome read_next(HubSocket& hub, milliseconds within = milliseconds(5000), std::uint64_t budget_us = 200000) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
        auto result = read_hub_message(hub, budget_us);
        if (!result) return {std::nullopt, result.error()};
        if (*result) return {Bytes((*result)->begin(), (*result)->end()), {}};
    }
    return {};
}

HubSocket open(const StandinProcess& standin, const std::string& key = "") {
    auto hub = open_hub_socket(standin.watch_url("?camera=c1"), key);
    if (!hub) ADD_FAILURE() << hub.error();
    return std::move(*hub);
}

json raw_session(json steps, const char* then = "hold") {
    return {{"watch", {{{"mode", "raw"}, {"steps", std::move(steps)}, {"then", then}}}}};
}

// A frame as the stand-in writes it: unmasked, with the shortest length code.
std::string frame_hex(int first_byte, const std::string& payload_hex) {
    const std::size_t n = payload_hex.size() / 2;
    char head[32];
    if (n < 126) {
        std::snprintf(head, sizeof head, "%02x%02x", first_byte, static_cast<unsigned>(n));
    } else if (n <= 65535) {
        std::snprintf(head, sizeof head, "%02x7e%04x", first_byte, static_cast<unsigned>(n));
    } else {
        std::snprintf(head, sizeof head, "%02x7f%016llx", first_byte, static_cast<unsigned long long>(n));
    }
    return head + payload_hex;
}

TEST(HubSocket, PlaysTheScriptedCameraStreamAndRecordsOnAir) {
    StandinProcess standin(json{
        {"watch", {{{"steps", {{{"fixture", "watch_stream.json"}}, {{"await_received", 2}}}}, {"then", "close"}}}}});
    HubSocket hub = open(standin, "key of the venue");
    const auto opened = standin.next_event("websocket");
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["path"], "/local/camera/v1/watch?camera=c1");
    EXPECT_EQ((*opened)["headers"]["x-corvantine-camera-key"], "key of the venue");

    std::vector<corvantine::protocol::CameraMessage> messages;
    std::vector<Bytes> payloads;
    for (int i = 0; i < 8; ++i) {
        Outcome next = read_next(hub);
        ASSERT_TRUE(next.payload) << i << ": " << next.error;
        payloads.push_back(std::move(*next.payload));
    }
    for (const Bytes& p : payloads) {
        auto message = corvantine::protocol::CameraMessage::decode(p);
        ASSERT_TRUE(message);
        messages.push_back(std::move(*message));
    }
    const auto* hello = std::get_if<corvantine::protocol::Hello>(&messages[0].value);
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->camera_id, "0011aabbccddeeff0011aabbccddeeff");
    const auto* gap = std::get_if<corvantine::protocol::MediaFrame>(&messages[5].value);
    ASSERT_NE(gap, nullptr);
    EXPECT_EQ(gap->sequence, 3u);
    EXPECT_EQ(gap->capture_us, 5050000u);
    const auto* second_config = std::get_if<corvantine::protocol::StreamConfig>(&messages[6].value);
    ASSERT_NE(second_config, nullptr);
    EXPECT_EQ(second_config->epoch, 8u);

    ASSERT_TRUE(send_hub_message(hub, HubRequest::OnAir{true}));
    ASSERT_TRUE(send_hub_message(hub, HubRequest::ClipDone{7}));
    for (const json& expected :
         {json{{"type", "on_air"}, {"on_air", true}}, json{{"type", "clip_done"}, {"task_id", 7}}}) {
        const auto received = standin.next_event("received");
        ASSERT_TRUE(received);
        EXPECT_EQ((*received)["hub"], expected);
    }
    EXPECT_EQ(read_next(hub).error, "Tessary closed the connection");
}

TEST(HubSocket, LibraryPingIsAnsweredWithItsPayload) {
    StandinProcess standin(json{{"watch", {{{"steps", {{{"ping", "abcd"}}, {{"send", {{"hex", "0700"}}}}}}}}}});
    HubSocket hub = open(standin);
    Outcome next = read_next(hub);
    ASSERT_TRUE(next.payload) << next.error;
    EXPECT_EQ(*next.payload, hex_bytes("0700"));
    const auto pong = standin.next_event("pong");
    ASSERT_TRUE(pong) << "the library saw no pong for its ping";
    EXPECT_EQ((*pong)["ping"], "abcd");
    // The pong is all: no message reaches the stand-in.
    EXPECT_FALSE(standin.next_event("received", milliseconds(300)));
}

// Keeps reading the stream's messages until `count` came; the first failure ends it.
void expect_messages(HubSocket& hub, int count, milliseconds each) {
    for (int i = 0; i < count; ++i) {
        Outcome next = read_next(hub, each);
        ASSERT_TRUE(next.payload) << "message " << i << " of " << count << ": "
                                  << (next.error.empty() ? "none in time" : next.error);
        EXPECT_EQ(*next.payload, hex_bytes("0700"));
    }
}

json steady_stream(int messages, int every_ms) {
    return {{{"repeat", messages}, {"steps", {{{"send", {{"hex", "0700"}}}}, {{"sleep_ms", every_ms}}}}}};
}

TEST(HubSocketKeepAlive, ALibraryPingingEveryHalfSecondKeepsTheWatch) {
    // The library drops a peer that leaves a ping unanswered for 1 s; the watch
    // outlives many such rounds.
    StandinProcess standin(json{{"keepalive", {{"interval", 0.5}, {"timeout", 1.0}}},
                                {"watch", {{{"steps", steady_stream(60, 100)}, {"then", "close"}}}}});
    HubSocket hub = open(standin);
    expect_messages(hub, 60, milliseconds(5000));
    EXPECT_EQ(read_next(hub).error, "Tessary closed the connection");
}

TEST(HubSocketKeepAlive, LibraryDefaultsHoldAWatchThroughTwoPingRounds) {
    // The library's own keep-alive: a ping every 20 s, the peer dropped 20 s after a
    // ping without a pong. A message a second for 65 s outlasts the time-outs of the
    // pings at 20 s and 40 s; more rounds would prove nothing the half-second case
    // does not.
    StandinProcess standin(json{{"keepalive", "library"},
                                {"watch", {{{"steps", steady_stream(65, 1000)}, {"then", "close"}}}}});
    HubSocket hub = open(standin);
    expect_messages(hub, 65, milliseconds(15000));
    EXPECT_EQ(read_next(hub).error, "Tessary closed the connection");
}

TEST(HubSocket, EndOfStreamAndCloseFrameGiveTheirTexts) {
    StandinProcess standin(json{{"watch",
                                 {{{"steps", {{{"send", {{"hex", "0701"}}}}, {{"end", true}}}}},
                                  {{"steps", {{{"close", {{"code", 1000}, {"reason", "bye"}}}}}}},
                                  {{"mode", "raw"}, {"steps", {{{"send_hex", "880203e8"}}}}},
                                  {{"mode", "raw"}, {"steps", json::array()}, {"then", "end"}}}}});
    {
        HubSocket hub = open(standin);
        ASSERT_TRUE(read_next(hub).payload);
        EXPECT_EQ(read_next(hub).error, "Tessary ended the connection");
    }
    for (const char* text :
         {"Tessary closed the connection", "Tessary closed the connection", "Tessary ended the connection"}) {
        HubSocket hub = open(standin);
        EXPECT_EQ(read_next(hub).error, text);
    }
}

TEST(HubSocket, TwoMessagesInOneReceiveAreHandedOutWithoutASecondSocketCall) {
    // The stand-in ends the stream right after both frames: a second call that
    // touched the socket would see the end instead of the second message.
    StandinProcess standin(raw_session({{{"send_hex", frame_hex(0x82, "010203") + frame_hex(0x82, "aabb")}}}, "end"));
    HubSocket hub = open(standin);
    standin.next_event("raw-websocket");
    std::this_thread::sleep_for(milliseconds(200));
    auto first = read_hub_message(hub, 1000000);
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first);
    EXPECT_EQ(Bytes((*first)->begin(), (*first)->end()), hex_bytes("010203"));
    auto second = read_hub_message(hub, 0);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(*second);
    EXPECT_EQ(Bytes((*second)->begin(), (*second)->end()), hex_bytes("aabb"));
    EXPECT_EQ(read_next(hub).error, "Tessary ended the connection");
}

TEST(HubSocket, SplitMessageGivesNothingUntilItsLastByte) {
    const std::string payload(300 * 2, 'e');  // 300 bytes: a 16-bit length
    const std::string whole = frame_hex(0x02, "0102") + frame_hex(0x80, payload);
    // Cut inside the first header, inside the second frame's extended length, and one byte short of the end.
    const std::size_t cuts[] = {1, 4 + 2 + 2, whole.size() / 2 - 1};
    json steps = json::array();
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        steps.push_back({{"send_hex", whole.substr(from * 2, (cut - from) * 2)}});
        steps.push_back({{"await_cue", true}});
        from = cut;
    }
    steps.push_back({{"send_hex", whole.substr(from * 2)}});
    StandinProcess standin(raw_session(steps));
    HubSocket hub = open(standin);
    for (std::size_t i = 0; i < std::size(cuts); ++i) {
        ASSERT_TRUE(standin.next_event("step-done"));  // this part was written
        std::this_thread::sleep_for(milliseconds(50));
        for (std::uint64_t budget : {std::uint64_t{100000}, std::uint64_t{0}}) {
            auto result = read_hub_message(hub, budget);
            ASSERT_TRUE(result) << result.error();
            EXPECT_FALSE(*result) << "part " << i;
        }
        standin.cue();
        ASSERT_TRUE(standin.next_event("step-done"));  // the cue was taken
    }
    Outcome next = read_next(hub);
    ASSERT_TRUE(next.payload) << next.error;
    EXPECT_EQ(*next.payload, hex_bytes("0102" + payload));
}

TEST(HubSocket, BudgetsWaitAtMostOneSecondPerCall) {
    StandinProcess standin(raw_session(json::array()));
    HubSocket hub = open(standin);
    struct Case {
        std::uint64_t budget_us;
        milliseconds at_least;
        milliseconds below;
    };
    // A budget far over the cap tells the cap from the budget on a slow machine.
    const Case cases[] = {{5000000, milliseconds(950), milliseconds(4000)},
                          {1, milliseconds(1), milliseconds(500)},
                          {0, milliseconds(0), milliseconds(500)}};
    for (const Case& c : cases) {
        const auto start = Clock::now();
        auto result = read_hub_message(hub, c.budget_us);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(result) << result.error();
        EXPECT_FALSE(*result);
        EXPECT_GE(took, c.at_least) << c.budget_us;
        EXPECT_LT(took, c.below) << c.budget_us;
    }
}

TEST(HubSocket, LengthLimitsApplyBeforeThePayloadArrives) {
    struct Case {
        std::string head_hex;  // sent, then nothing more
        std::string error;
    };
    const Case cases[] = {
        // 9,000,000 bytes announced.
        {"827f0000000000895440", "Tessary sent a message too long"},
        // A length near 2^64 must not wrap into a small one.
        {"827fffffffffffffffff", "Tessary sent a message too long"},
        {"82fffffffffffffffff0", "Tessary sent a message too long"},
        // Frames of one message over 8 MiB + 1 KiB together: a 1,000-byte fragment, then 8,388,700 announced.
        {frame_hex(0x02, std::string(2000, '0')) + "807f000000000080005c", "Tessary sent a message too long"},
        // The same with a ping between: the fragment read before it still counts.
        {frame_hex(0x02, std::string(2000, '0')) + frame_hex(0x89, "") + "807f000000000080005c",
         "Tessary sent a message too long"},
    };
    json sessions = json::array();
    for (const Case& c : cases) {
        sessions.push_back({{"mode", "raw"}, {"steps", {{{"send_hex", c.head_hex}}, {{"await_cue", true}}}}});
    }
    StandinProcess standin(json{{"watch", sessions}});
    for (const Case& c : cases) {
        HubSocket hub = open(standin);
        EXPECT_EQ(read_next(hub, milliseconds(3000)).error, c.error) << c.head_hex;
    }
}

TEST(HubSocket, LargestMessagesPassTheScanAndTheFrameReaderDecides) {
    const std::uint64_t limit = 8 * 1024 * 1024;
    // A single frame of 8 MiB passes; one byte more fails in the frame reader.
    const json steps = {{{"send_hex", "827f0000000000800000"}},
                        {{"send_zeros", limit}},
                        {{"send_hex", "827f0000000000800001"}},
                        {{"send_zeros", limit + 1}}};
    StandinProcess standin(raw_session(steps));
    HubSocket hub = open(standin);
    Outcome first = read_next(hub);
    ASSERT_TRUE(first.payload) << first.error;
    EXPECT_EQ(first.payload->size(), limit);
    EXPECT_EQ(read_next(hub).error, "Tessary sent a bad message: hub message too long");
}

TEST(HubSocket, AStreamOfLargeMessagesArrivesWholeWhileTheBufferGrowsAndMoves) {
    // Messages that fit the starting size move to the front; those larger than
    // it and than the bytes handed out before them grow the buffer. Every byte
    // of every payload must come out where it was sent, whichever road each
    // receive took. Sizes vary so the message ends fall anywhere in a receive.
    const auto byte_at = [](std::size_t message, std::size_t i) {
        return static_cast<std::uint8_t>(((i + 1) * 2654435761u ^ (message + 1) * 40503u) >> 13);
    };
    const auto hex = [](unsigned byte) { return std::string{"0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 15]}; };
    std::vector<std::size_t> sizes;
    for (std::size_t k = 0; k < 30; ++k) sizes.push_back(70000 + 9973 * k);
    // Beyond the starting size, where only a growth makes room.
    for (std::size_t k = 0; k < 3; ++k) sizes.push_back(corvantine::plugin::kHubStartingBytes + 150001 * k);
    std::string frames;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        std::string payload;
        payload.reserve(sizes[k] * 2);
        for (std::size_t i = 0; i < sizes[k]; ++i) payload += hex(byte_at(k, i));
        frames += frame_hex(0x82, payload);
    }
    StandinProcess standin(raw_session({{{"send_hex", frames}}}));
    HubSocket hub = open(standin);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const Outcome next = read_next(hub);
        ASSERT_TRUE(next.payload) << "message " << k << ": " << next.error;
        ASSERT_EQ(next.payload->size(), sizes[k]) << "message " << k;
        std::size_t wrong = 0;
        while (wrong < sizes[k] && (*next.payload)[wrong] == byte_at(k, wrong)) ++wrong;
        EXPECT_EQ(wrong, sizes[k]) << "message " << k << " differs first at this byte";
    }
}

// The frames the module wrote to a raw session, unmasked: (first byte, payload).
std::vector<std::pair<int, Bytes>> frames_received(StandinProcess& standin, std::size_t frames, milliseconds within) {
    Bytes bytes;
    std::vector<std::pair<int, Bytes>> out;
    const auto deadline = Clock::now() + within;
    while (out.size() < frames && Clock::now() < deadline) {
        const auto event = standin.next_event("raw-received", milliseconds(300));
        if (!event) continue;
        const Bytes more = hex_bytes((*event)["hex"]);
        bytes.insert(bytes.end(), more.begin(), more.end());
        out.clear();
        std::size_t at = 0;
        while (bytes.size() - at >= 6 && (bytes[at + 1] & 0x7F) < 126) {
            const std::size_t n = bytes[at + 1] & 0x7F;
            EXPECT_TRUE(bytes[at + 1] & 0x80) << "a client's frames are masked";
            if (bytes.size() - at < 6 + n) break;
            Bytes payload;
            for (std::size_t i = 0; i < n; ++i) payload.push_back(bytes[at + 6 + i] ^ bytes[at + 2 + i % 4]);
            out.emplace_back(bytes[at], std::move(payload));
            at += 6 + n;
        }
    }
    return out;
}

TEST(HubSocket, TextAndPongsAreDroppedAndPingsAnswered) {
    // A ping between two fragments is answered and the fragments still join.
    const std::string frames = frame_hex(0x89, "abcd") + frame_hex(0x81, "6869") + frame_hex(0x8a, "") +
                               frame_hex(0x02, "01") + frame_hex(0x89, "") + frame_hex(0x80, "02") +
                               frame_hex(0x80, "03");
    StandinProcess standin(raw_session({{{"send_hex", frames}}}));
    HubSocket hub = open(standin);
    EXPECT_EQ(read_next(hub).payload, hex_bytes("0102"));
    EXPECT_EQ(read_next(hub).error, "Tessary sent a bad message: continuation without a message");
    const auto pongs = frames_received(standin, 2, milliseconds(3000));
    ASSERT_EQ(pongs.size(), 2u);
    EXPECT_EQ(pongs[0], (std::pair<int, Bytes>{0x8a, hex_bytes("abcd")}));
    EXPECT_EQ(pongs[1], (std::pair<int, Bytes>{0x8a, {}}));
    EXPECT_TRUE(frames_received(standin, 3, milliseconds(300)).size() <= 2) << "nothing else is sent";
}

TEST(HubSocket, PingsWaitingTogetherGetOnePongWithTheNewestPayload) {
    const std::string frames =
        frame_hex(0x89, "01") + frame_hex(0x89, "02") + frame_hex(0x89, "0303") + frame_hex(0x82, "0700");
    StandinProcess standin(raw_session({{{"send_hex", frames}}}));
    HubSocket hub = open(standin);
    EXPECT_EQ(read_next(hub).payload, hex_bytes("0700"));
    const auto pongs = frames_received(standin, 2, milliseconds(1500));
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0], (std::pair<int, Bytes>{0x8a, hex_bytes("0303")}));
}

TEST(HubSocket, AControlFrameInFragmentsIsABadMessage) {
    // A ping with FIN clear inside a message must not glue the next fragment on.
    const std::string frames = frame_hex(0x02, "01") + frame_hex(0x09, "aa") + frame_hex(0x80, "02");
    StandinProcess standin(raw_session({{{"send_hex", frames}}}));
    HubSocket hub = open(standin);
    EXPECT_EQ(read_next(hub).error, "Tessary sent a bad message: a control frame in fragments");
}

TEST(HubSocket, ReservedBitsAreIgnoredAndFragmentsJoin) {
    const std::string frames =
        frame_hex(0xc2, "05") + frame_hex(0x02, "0102") + frame_hex(0x00, "03") + frame_hex(0x80, "04");
    StandinProcess standin(raw_session({{{"send_hex", frames}}}));
    HubSocket hub = open(standin);
    EXPECT_EQ(read_next(hub).payload, hex_bytes("05"));
    EXPECT_EQ(read_next(hub).payload, hex_bytes("01020304"));
}

// A masked frame: the hub socket takes those too, and unmasks them where they lie.
std::string masked_frame_hex(int first_byte, const Bytes& payload, const std::array<std::uint8_t, 4>& key) {
    const auto hex = [](unsigned byte) { return std::string{"0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 15]}; };
    std::string out = frame_hex(first_byte, std::string(payload.size() * 2, '0'));
    out.resize(out.size() - payload.size() * 2);
    out.replace(2, 2, hex(static_cast<unsigned>(std::stoi(out.substr(2, 2), nullptr, 16)) | 0x80));
    for (std::uint8_t k : key) out += hex(k);
    for (std::size_t i = 0; i < payload.size(); ++i) out += hex(payload[i] ^ key[i % 4]);
    return out;
}

TEST(HubSocket, MaskedFragmentsJoinIntoOneMessage) {
    // Lengths past the widest vector steps, so each fragment is unmasked down over the headers before it.
    Bytes whole(600 + 130 + 5);
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Bytes first(whole.begin(), whole.begin() + 600), second(whole.begin() + 600, whole.begin() + 730),
        third(whole.begin() + 730, whole.end());
    const std::string frames = masked_frame_hex(0x02, first, {0x11, 0x22, 0x33, 0x44}) +
                               masked_frame_hex(0x00, second, {0xA0, 0x0B, 0xC0, 0x0D}) +
                               masked_frame_hex(0x80, third, {0xFF, 0x01, 0x7E, 0x80}) +
                               masked_frame_hex(0x82, hex_bytes("0a0b0c"), {0x01, 0x02, 0x03, 0x04});
    StandinProcess standin(raw_session({{{"send_hex", frames}}}));
    HubSocket hub = open(standin);
    EXPECT_EQ(read_next(hub).payload, whole);
    EXPECT_EQ(read_next(hub).payload, hex_bytes("0a0b0c"));
}

TEST(HubSocket, WritesMaskedBinaryFrames) {
    StandinProcess standin(raw_session(json::array()));
    HubSocket hub = open(standin);
    ASSERT_TRUE(send_hub_message(hub, HubRequest::ClipReady{7}));
    const auto received = standin.next_event("raw-received");
    ASSERT_TRUE(received);
    const Bytes frame = hex_bytes((*received)["hex"]);
    ASSERT_EQ(frame.size(), 2u + 4u + 5u);
    EXPECT_EQ(frame[0], 0x82);
    EXPECT_EQ(frame[1], 0x85);
    Bytes payload;
    for (std::size_t i = 0; i < 5; ++i) payload.push_back(frame[6 + i] ^ frame[2 + i % 4]);
    EXPECT_EQ(payload, hex_bytes("c207000000"));
}

TEST(HubSocket, NoCloseFollowsAFrameThatFailedToGoOut) {
    corvantine::test::Loopback loopback;
    auto [peer, own] = loopback.pair();
    HubSocket hub(std::move(own));
    ASSERT_TRUE(hub.socket().set_write_timeout(milliseconds(200)));
    // The peer reads nothing until the writes have filled both buffers and one failed.
    std::optional<std::string> failure;
    for (int i = 0; i < 10'000'000 && !failure; ++i) {
        if (auto sent = send_hub_message(hub, HubRequest::ClipReady{7}); !sent) failure = sent.error();
    }
    ASSERT_TRUE(failure) << "the writes never filled the buffers";
    EXPECT_TRUE(failure->starts_with("Tessary ended the connection: ")) << *failure;
    ASSERT_TRUE(peer.set_read_timeout(milliseconds(500)));
    std::vector<std::uint8_t> chunk(1 << 16);
    std::size_t drained = 0;
    for (;;) {
        auto read = peer.read(chunk);
        if (!read || *read == 0) break;
        drained += *read;
    }
    ASSERT_GT(drained, 0u);
    // With room again, a Close would go out whole behind the frame that may be cut short.
    ASSERT_TRUE(corvantine::plugin::send_hub_close(hub, corvantine::plugin::kNormalClosure));
    ASSERT_TRUE(hub.socket().shutdown(SD_SEND));
    ASSERT_TRUE(peer.set_read_timeout(std::chrono::seconds(10)));
    auto after = peer.read(chunk);
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(*after, 0u) << "bytes followed the failed frame";
}

TEST(HubSocket, KeepAliveOptionsReadBack) {
    StandinProcess standin(raw_session(json::array()));
    HubSocket hub = open(standin);
    const SOCKET s = hub.socket().get();
    struct Option {
        int level;
        int name;
        DWORD value;
    };
    const Option options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                              {IPPROTO_TCP, TCP_KEEPALIVE, 5},
                              {IPPROTO_TCP, TCP_KEEPINTVL, 1},
                              {IPPROTO_TCP, TCP_KEEPCNT, 5},
                              {IPPROTO_TCP, TCP_MAXRT, 10}};
    for (const Option& o : options) {
        DWORD value = 0;
        int length = sizeof value;
        ASSERT_EQ(getsockopt(s, o.level, o.name, reinterpret_cast<char*>(&value), &length), 0) << o.name;
        EXPECT_EQ(value, o.value) << o.name;
    }
}

TEST(HubSocket, ShutdownOfTheDuplicateIsNoticedAtTheEndOfTheWaitItCameIn) {
    // A peer that stays silent after the cut, so only the hub socket's own
    // bounded wait can notice it.
    corvantine::test::Loopback loopback;
    auto [peer, own] = loopback.pair();
    ASSERT_TRUE(peer.set_read_timeout(std::chrono::seconds(10)));
    HubSocket hub(std::move(own));
    auto duplicate = hub.socket().duplicate();
    ASSERT_TRUE(duplicate) << duplicate.error().text;
    Clock::time_point cut_at;
    std::thread cutter([&] {
        // Only puts the cut inside a wait; between waits the outcome is the same.
        std::this_thread::sleep_for(milliseconds(300));
        cut_at = Clock::now();
        EXPECT_TRUE(duplicate->shutdown(SD_BOTH));
    });
    // Calls with a budget beyond the 1 s cap, as a worker with nothing else to do makes them.
    std::optional<std::string> error;
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!error && Clock::now() < give_up) {
        auto result = read_hub_message(hub, 10000000);
        if (!result) {
            error = result.error();
        } else {
            EXPECT_FALSE(*result) << "the peer sent nothing";
        }
    }
    const auto seen_at = Clock::now();
    cutter.join();
    ASSERT_TRUE(error) << "the cut was never noticed";
    // The shutdown's own error, not an end from the peer.
    EXPECT_TRUE(error->starts_with("Tessary ended the connection: ")) << *error;
    EXPECT_LT(seen_at - cut_at, std::chrono::seconds(5));
    // No poll reported the cut: it was the receive after the wait.
    auto ready = hub.socket().wait_readable(0);
    ASSERT_TRUE(ready) << ready.error().text;
    EXPECT_FALSE(*ready);
    // The peer sees the end.
    std::uint8_t byte;
    auto end = peer.read({&byte, 1});
    ASSERT_TRUE(end) << end.error().text;
    EXPECT_EQ(*end, 0u);
}

// A peer that begins a message and then gives it too little to make progress
// is left; one whose bytes wait while the reader is busy elsewhere is not.
TEST(HubSocket, ABegunMessageThatStopsGainingIsLeft) {
    const Bytes fragment = hex_bytes(frame_hex(0x02, std::string(2000, '5')));
    struct Case {
        const char* what;
        Bytes start;  // written at once
        Bytes every;  // then written every 300 ms
        std::uint64_t budget_us;  // of each read
    };
    const Case cases[] = {
        {"a header announcing 100 bytes, then a byte at a time", hex_bytes("8264"), {0x00}, 200000},
        {"a fragment, then pings in place of the next", fragment, hex_bytes("8900"), 200000},
        {"a fragment, then pings more often than each read waits", fragment, hex_bytes("8900"), 1000000},
    };
    for (const Case& c : cases) {
        corvantine::test::Loopback loopback;
        auto [peer, own] = loopback.pair();
        HubSocket hub(std::move(own));
        std::atomic<bool> stop{false};
        const auto started = Clock::now();
        std::thread trickle([&] {
            if (!peer.write_all(c.start)) return;
            while (!stop.load()) {
                std::this_thread::sleep_for(milliseconds(300));
                if (!peer.write_all(c.every)) return;
            }
        });
        const Outcome outcome = read_next(hub, milliseconds(60000), c.budget_us);
        const auto took = Clock::now() - started;
        stop = true;
        trickle.join();
        EXPECT_EQ(outcome.error, "Tessary stopped sending in the middle of a message") << c.what;
        // Never before a whole window has passed; the rest is room for a slow machine.
        EXPECT_GE(took, milliseconds(2000)) << c.what;
        EXPECT_LT(took, milliseconds(15000)) << c.what;
    }
}

TEST(HubSocket, ABegunMessageWhoseBytesWaitForABusyReaderArrivesWhole) {
    constexpr std::size_t kPayload = 2 * 1024 * 1024;
    corvantine::test::Loopback loopback;
    auto [peer, own] = loopback.pair();
    HubSocket hub(std::move(own));
    Bytes frame = hex_bytes("827f0000000000200000");
    frame.resize(frame.size() + kPayload, 0x5a);
    // The header and a little of the payload, taken in: the message has begun.
    ASSERT_TRUE(peer.write_all(std::span(frame).first(1000)));
    auto first = read_hub_message(hub, 1000000);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(*first);
    std::thread rest([&] { EXPECT_TRUE(peer.write_all(std::span(frame).subspan(1000))); });
    // Busy elsewhere for longer than a window, while the rest waits in the socket.
    std::this_thread::sleep_for(milliseconds(3000));
    const Outcome next = read_next(hub, milliseconds(30000));
    rest.join();
    ASSERT_TRUE(next.payload) << next.error;
    EXPECT_EQ(next.payload->size(), kPayload);
    EXPECT_EQ(next.payload->back(), 0x5a);
}

TEST(HubSocket, AQuietWaitLeavesTheSocketBlocking) {
    corvantine::test::Loopback loopback;
    auto [peer, own] = loopback.pair();
    HubSocket hub(std::move(own));
    auto result = read_hub_message(hub, 20000);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    // Writes and the handshake's reads rely on a blocking socket.
    ASSERT_TRUE(hub.socket().set_read_timeout(milliseconds(50)));
    std::uint8_t byte;
    auto read = hub.socket().read({&byte, 1});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, corvantine::protocol::IoErrorKind::TimedOut) << read.error().text;
}

TEST(HubSocket, OpenFailuresGiveTheirTexts) {
    StandinProcess standin(raw_session(json::array()));
    const std::string port = std::to_string(standin.port());
    struct Case {
        std::string url;
        std::string key;
        std::string error;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:" + port + "/local/camera/v1/watch", "key\r\nx: y", "the camera key holds a line break"},
        {"http://127.0.0.1:" + port + "/local/camera/v1/watch", "", "the hub address must start with ws://"},
        {"ws://127.0.0.1:" + port + "/nowhere", "", "the hub refused the camera: HTTP/1.1 404 Not Found"},
    };
    for (const Case& c : cases) {
        auto hub = open_hub_socket(c.url, c.key);
        ASSERT_FALSE(hub) << c.url;
        EXPECT_EQ(hub.error(), c.error);
    }
}

}  // namespace
