// WebSocket frames: the writer's layout and masking, and both readers' rules,
// over byte ranges and over real loopback connections.

#include "protocol/ws/ws_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace corvantine::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes frame(std::uint8_t opcode, const Bytes& payload, std::optional<WsMaskKey> mask = std::nullopt, bool fin = true) {
    Bytes out;
    const std::span<const std::uint8_t> parts[] = {payload};
    build_ws_frame(out, opcode, parts, mask);
    if (!fin) out[0] &= 0x7F;
    return out;
}

Bytes pattern(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17) >> 3);
    return b;
}

Bytes join(std::initializer_list<Bytes> pieces) {
    Bytes out;
    for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(WsFrameWriter, LengthCodesAtTheirEdges) {
    struct Case {
        std::size_t size;
        Bytes header;
    };
    const Case cases[] = {
        {0, {0x82, 0x00}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0x00, 0x7E}},
        {65535, {0x82, 126, 0xFF, 0xFF}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        const Bytes payload = pattern(c.size);
        const Bytes out = frame(kWsBinary, payload);
        ASSERT_EQ(out.size(), c.header.size() + c.size) << c.size;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.header.size())), c.header) << c.size;
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + static_cast<long>(c.header.size())));
    }
    EXPECT_EQ(frame(kWsPong, {}, WsMaskKey{9, 8, 7, 6}), (Bytes{0x8A, 0x80, 9, 8, 7, 6})) << "empty, masked";
}

TEST(WsFrameWriter, MaskRunsAcrossPartsAndScratchIsReused) {
    EXPECT_EQ(frame(kWsBinary, Bytes(5, 0), WsMaskKey{1, 2, 3, 4}), (Bytes{0x82, 0x85, 1, 2, 3, 4, 1, 2, 3, 4, 1}));
    const Bytes whole = pattern(1000);
    const WsMaskKey key{0xA1, 0x02, 0xF3, 0x44};
    const Bytes expected = frame(kWsBinary, whole, key);
    Bytes scratch(7, 0xEE);
    // Parts of odd sizes, one empty, put the key at every offset.
    const std::span<const std::uint8_t> parts[] = {
        std::span(whole).subspan(0, 31), std::span(whole).subspan(31, 0), std::span(whole).subspan(31, 3),
        std::span(whole).subspan(34)};
    build_ws_frame(scratch, kWsBinary, parts, key);
    EXPECT_EQ(scratch, expected);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(expected[8 + i], whole[i] ^ key[i % 4]) << i;
    }
}

TEST(WsFrameReader, RoundTripsMaskedAndUnmaskedOfEverySize) {
    for (const std::size_t size : {0, 1, 7, 8, 9, 31, 32, 33, 125, 126, 127, 65535, 65536, 100003}) {
        for (const bool masked : {false, true}) {
            const Bytes payload = pattern(size, static_cast<unsigned>(size));
            Bytes bytes = frame(kWsBinary, payload, masked ? std::optional(WsMaskKey{5, 6, 7, 8}) : std::nullopt);
            std::span<std::uint8_t> cursor(bytes);
            auto message = decode_ws_frames(cursor, 1 << 20);
            ASSERT_TRUE(message.has_value()) << size;
            EXPECT_EQ(message->opcode, kWsBinary);
            EXPECT_EQ(message->payload, payload) << size << masked;
            EXPECT_TRUE(cursor.empty());
        }
    }
}

TEST(WsFrameReader, ControlFrameBetweenFragmentsKeepsTheMessage) {
    const Bytes a = pattern(300, 1), b = pattern(5, 2), c = pattern(70000, 3);
    const Bytes bytes =
        join({frame(kWsBinary, a, WsMaskKey{1, 2, 3, 4}, false), frame(kWsPing, {'p'}, WsMaskKey{9, 9, 9, 9}),
              frame(kWsContinuation, b, std::nullopt, false), frame(kWsPong, {}),
              frame(kWsContinuation, c, WsMaskKey{7, 0, 7, 0}), frame(kWsText, {'n', 'e', 'x', 't'})});
    // Whole, and in pieces that each end with a control or final frame, as the
    // hub socket hands them over: the fragments read before a control frame
    // are kept by the reader and never read again.
    for (const bool pieces : {false, true}) {
        Bytes copy = bytes;
        std::span<std::uint8_t> all(copy);
        WsRangeReader reader;
        WsMessage message;
        std::vector<std::pair<std::uint8_t, Bytes>> out;
        while (!all.empty()) {
            std::span<std::uint8_t> cursor = all;
            if (pieces) {
                // Up to the next frame that ends a read: FIN or a control frame.
                std::size_t end = 0;
                for (;;) {
                    const auto header = parse_ws_frame_header(all.subspan(end));
                    ASSERT_TRUE(header);
                    end += header->header_length + header->payload_length;
                    if (header->fin || header->opcode >= kWsClose) break;
                }
                cursor = all.first(end);
            }
            const std::size_t before = cursor.size();
            ASSERT_TRUE(reader.read(cursor, 1 << 20, message).has_value());
            all = all.subspan(before - cursor.size());
            out.emplace_back(message.opcode, message.payload);
            if (pieces) {
                EXPECT_TRUE(cursor.empty());
            }
        }
        ASSERT_EQ(out.size(), 4u) << pieces;
        EXPECT_EQ(out[0], (std::pair<std::uint8_t, Bytes>{kWsPing, {'p'}}));
        EXPECT_EQ(out[1], (std::pair<std::uint8_t, Bytes>{kWsPong, {}}));
        EXPECT_EQ(out[2], (std::pair<std::uint8_t, Bytes>{kWsBinary, join({a, b, c})}));
        EXPECT_EQ(out[3], (std::pair<std::uint8_t, Bytes>{kWsText, {'n', 'e', 'x', 't'}}));
        EXPECT_FALSE(reader.open());
    }
    // One read alone, with no reader kept, drops the fragments with the reader.
    Bytes copy = join({frame(kWsBinary, {1}, std::nullopt, false), frame(kWsPing, {}), frame(kWsContinuation, {2})});
    std::span<std::uint8_t> cursor(copy);
    auto ping = decode_ws_frames(cursor, 1 << 20);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->opcode, kWsPing);
    auto next = decode_ws_frames(cursor, 1 << 20);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().text, kWsStrayContinuation);
}

TEST(WsReaders, AControlFrameInFragmentsIsRefusedByBoth) {
    const Bytes open = frame(kWsBinary, {1}, std::nullopt, false);
    const Bytes tail = frame(kWsContinuation, {2});
    for (const std::uint8_t control : {kWsPing, kWsPong, kWsClose}) {
        const Bytes bytes = join({open, frame(control, {0xAA}, WsMaskKey{1, 2, 3, 4}, false), tail});
        Bytes copy = bytes;
        std::span<std::uint8_t> cursor(copy);
        WsRangeReader reader;
        WsMessage message;
        auto range = reader.read(cursor, 1 << 20, message);
        ASSERT_FALSE(range.has_value()) << int(control);
        EXPECT_EQ(range.error().text, kWsFragmentedControl);
        EXPECT_EQ(range.error().kind, IoErrorKind::InvalidData);

        corvantine::test::Loopback loopback;
        auto [writer, socket] = loopback.pair();
        ASSERT_TRUE(writer.write_all(bytes).has_value());
        WsStream stream(socket);
        auto read = recv_ws_message(stream, 1 << 20);
        ASSERT_FALSE(read.has_value()) << int(control);
        EXPECT_EQ(read.error().text, kWsFragmentedControl);
        EXPECT_EQ(read.error().kind, IoErrorKind::InvalidData);
    }
}

TEST(WsReaders, AFrameCutShortEndsBothAsTheEndOfTheBytes) {
    // The payload is read before the frame's place is judged, so a stray or
    // interleaved frame cut short is the end of the data in both readers.
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes cut_continuation = frame(kWsContinuation, pattern(40));
    cut_continuation.resize(12);
    Bytes cut_text = frame(kWsText, pattern(40));
    cut_text.resize(12);
    const Case cases[] = {
        {"a stray continuation", cut_continuation},
        {"a data frame inside a message", join({frame(kWsBinary, {1}, std::nullopt, false), cut_text})},
    };
    for (const Case& c : cases) {
        Bytes copy = c.bytes;
        std::span<std::uint8_t> cursor(copy);
        auto range = decode_ws_frames(cursor, 1 << 20);
        ASSERT_FALSE(range.has_value()) << c.name;
        EXPECT_EQ(range.error().kind, IoErrorKind::UnexpectedEnd) << c.name << ": " << range.error().text;

        corvantine::test::Loopback loopback;
        auto [writer, socket] = loopback.pair();
        ASSERT_TRUE(writer.write_all(c.bytes).has_value());
        ASSERT_TRUE(writer.shutdown(SD_SEND).has_value());
        WsStream stream(socket);
        auto read = recv_ws_message(stream, 1 << 20);
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_EQ(read.error().kind, IoErrorKind::UnexpectedEnd) << c.name << ": " << read.error().text;
    }
}

TEST(WsFrameReader, RefusalsAndReservedBits) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t limit;
        const char* error;  // nullptr: reads
    };
    Bytes reserved = frame(kWsBinary, {1, 2});
    reserved[0] |= 0x70;
    Bytes header_only = frame(kWsBinary, Bytes(65537));
    header_only.resize(10);
    const Case cases[] = {
        {"reserved bits are ignored", reserved, 10, nullptr},
        {"the limit exactly", frame(kWsBinary, Bytes(65536)), 65536, nullptr},
        {"one past the limit, before its payload", header_only, 65536, kWsTooLong},
        {"fragments past the limit",
         join({frame(kWsBinary, Bytes(40000), std::nullopt, false), frame(kWsContinuation, Bytes(40000))}), 65536,
         kWsTooLong},
        {"a control frame counts against an open message",
         join({frame(kWsBinary, Bytes(65530), std::nullopt, false), frame(kWsPing, Bytes(10))}), 65536, kWsTooLong},
        {"interleaved", join({frame(kWsBinary, {1}, std::nullopt, false), frame(kWsText, {2})}), 10, kWsInterleaved},
        {"stray continuation", frame(kWsContinuation, {1}), 10, kWsStrayContinuation},
        {"64-bit length beyond any limit", {0x82, 127, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1 << 23,
         kWsTooLong},
    };
    for (const Case& c : cases) {
        Bytes bytes = c.bytes;
        std::span<std::uint8_t> cursor(bytes);
        auto result = decode_ws_frames(cursor, c.limit);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().text, c.error) << c.name;
            EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData) << c.name;
        }
    }
}

TEST(WsFrameReader, BytesEndingInsideAFrameAreConsumed) {
    const Bytes whole = join({frame(kWsBinary, pattern(300), WsMaskKey{1, 2, 3, 4}), frame(kWsText, {'x'})});
    for (const std::size_t cut : {1, 2, 3, 5, 8, 100, 307}) {
        Bytes bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
        std::span<std::uint8_t> cursor(bytes);
        auto result = decode_ws_frames(cursor, 1 << 20);
        ASSERT_FALSE(result.has_value()) << cut;
        EXPECT_EQ(result.error().kind, IoErrorKind::UnexpectedEnd) << cut;
        EXPECT_TRUE(cursor.empty()) << cut;
    }
    Bytes bytes = whole;
    std::span<std::uint8_t> cursor(bytes);
    ASSERT_TRUE(decode_ws_frames(cursor, 1 << 20).has_value());
    auto second = decode_ws_frames(cursor, 1 << 20);
    ASSERT_TRUE(second.has_value()) << "two messages, two reads";
    EXPECT_EQ(second->payload, Bytes{'x'});
}

TEST(WsStreamReader, RefusesWhatTheRangeReaderRefuses) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t limit;
        const char* error;
    };
    const Case cases[] = {
        {"interleaved", join({frame(kWsBinary, {1}, std::nullopt, false), frame(kWsText, {2})}), 10, kWsInterleaved},
        {"interleaved after a ping",
         join({frame(kWsBinary, {1}, std::nullopt, false), frame(kWsPing, {}), frame(kWsBinary, {2})}), 10,
         kWsInterleaved},
        {"stray continuation", frame(kWsContinuation, {1}, WsMaskKey{1, 2, 3, 4}), 10, kWsStrayContinuation},
        {"fragments past the limit",
         join({frame(kWsBinary, Bytes(40000), std::nullopt, false), frame(kWsContinuation, Bytes(40000))}), 65536,
         kWsTooLong},
        {"a control frame counts against an open message",
         join({frame(kWsBinary, Bytes(65530), std::nullopt, false), frame(kWsPing, Bytes(10))}), 65536, kWsTooLong},
        {"64-bit length beyond any limit", {0x82, 127, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1 << 23,
         kWsTooLong},
    };
    for (const Case& c : cases) {
        corvantine::test::Loopback loopback;
        auto [writer, reader] = loopback.pair();
        ASSERT_TRUE(writer.write_all(c.bytes).has_value()) << c.name;
        ASSERT_TRUE(writer.shutdown(SD_SEND).has_value()) << c.name;
        WsStream stream(reader);
        corvantine::Result<WsMessage, IoError> result = recv_ws_message(stream, c.limit);
        // Control frames before the fault are handed out first.
        while (result.has_value() && result->is_control()) result = recv_ws_message(stream, c.limit);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().text, c.error) << c.name;
        EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData) << c.name;
    }
}

TEST(WsStreamReader, ReadsOverALoopbackConnection) {
    corvantine::test::Loopback loopback;
    auto [writer, reader] = loopback.pair();
    const Bytes a = pattern(200000, 4), b = pattern(3, 5);
    const Bytes bytes = join({frame(kWsBinary, a, WsMaskKey{1, 2, 3, 4}, false), frame(kWsPing, {'x'}),
                              frame(kWsContinuation, b, WsMaskKey{4, 3, 2, 1}), frame(kWsClose, {0x03, 0xE8})});
    std::thread send([&, &w = writer] { EXPECT_TRUE(w.write_all(bytes).has_value()); });
    WsStream stream(reader);
    auto ping = recv_ws_message(stream, 1 << 20);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->opcode, kWsPing);
    auto message = recv_ws_message(stream, 1 << 20);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->opcode, kWsBinary);
    EXPECT_EQ(message->payload, join({a, b}));
    auto close = recv_ws_message(stream, 1 << 20);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->opcode, kWsClose);
    send.join();

    // One past the limit fails on the header alone: nothing more was sent.
    Bytes header = frame(kWsBinary, Bytes(65537));
    header.resize(10);
    ASSERT_TRUE(writer.write_all(header).has_value());
    ASSERT_TRUE(reader.set_read_timeout(5s).has_value());
    const auto start = std::chrono::steady_clock::now();
    auto too_long = recv_ws_message(stream, 65536);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().text, kWsTooLong);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    const Bytes partial = frame(kWsBinary, pattern(50));
    ASSERT_TRUE(writer.write_all(std::span(partial).subspan(0, 20)).has_value());
    ASSERT_TRUE(writer.shutdown(SD_SEND).has_value());
    auto ended = recv_ws_message(stream, 1 << 20);
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind, IoErrorKind::UnexpectedEnd);
}

}  // namespace
}  // namespace corvantine::protocol
