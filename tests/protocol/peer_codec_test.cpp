// The C++ codec against the independent Python codec (tests/peers/corvantine_codec.py),
// both ways on every message type: each writes the golden bytes, reads the other's
// bytes to the same message, and on damaged messages both agree on the outcome.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "golden_messages.h"
#include "protocol/wire/text.h"
#include "support/run_process.h"

namespace corvantine::protocol::test {
namespace {

using nlohmann::json;

template <class Message>
concept Writable = requires(const Message& message, Bytes& out) { Message::encode(message, out); };

// Sends every request to one Python process and returns its answers in order.
std::vector<json> ask_python(const std::vector<json>& requests) {
    std::string input;
    for (const auto& request : requests) input += request.dump() + "\n";
    const auto result = corvantine::test::run_process(
        {CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/codec_driver.py"}, {}, input);
    EXPECT_EQ(result.exit_code, 0);
    std::vector<json> answers;
    for (const auto& line : corvantine::test::split_lines(result.output)) {
        if (!line.empty()) answers.push_back(json::parse(line));
    }
    EXPECT_EQ(answers.size(), requests.size());
    answers.resize(requests.size());
    return answers;
}

json request(const char* op, const char* family, const std::string& key, json value) {
    return json{{"op", op}, {"family", family}, {key, std::move(value)}};
}

template <class Message>
void check_family(const char* family, const std::vector<Golden<Message>>& goldens) {
    std::vector<json> requests;
    for (const auto& golden : goldens) {
        std::string hex = normal_hex(golden.hex);
        if constexpr (Writable<Message>) hex = to_hex(encoded(golden.message));
        requests.push_back(request("encode", family, "message", json::parse(golden.json)));
        requests.push_back(request("decode", family, "hex", hex));
        requests.push_back(request("rewrite", family, "hex", hex));
    }
    const auto answers = ask_python(requests);
    for (std::size_t i = 0; i < goldens.size(); ++i) {
        const auto& golden = goldens[i];
        SCOPED_TRACE(std::string(family) + " " + golden.name);
        const json& python_encoded = answers[3 * i];
        const json& python_decoded = answers[3 * i + 1];
        const json& python_rewritten = answers[3 * i + 2];
        // Python writes the golden bytes, and C++ reads Python's bytes to the message.
        ASSERT_TRUE(python_encoded.contains("hex")) << python_encoded.dump();
        const Bytes from_python = from_hex(python_encoded["hex"].get<std::string>());
        EXPECT_EQ(to_hex(from_python), normal_hex(golden.hex));
        if constexpr (requires { Message::decode(from_python); }) {
            auto read = Message::decode(from_python);
            ASSERT_TRUE(read) << wire_error_text(read.error());
            EXPECT_EQ(*read, golden.message);
        }
        // Python reads C++'s bytes to the same message and writes them back unchanged.
        ASSERT_TRUE(python_decoded.contains("message")) << python_decoded.dump();
        EXPECT_EQ(python_decoded["message"], json::parse(golden.json));
        EXPECT_EQ(python_rewritten.value("hex", python_rewritten.dump()), normal_hex(golden.hex));
    }
}

TEST(PeerCodec, CameraMessagesBothWays) { check_family("camera", camera_goldens()); }
TEST(PeerCodec, ControlMessagesBothWays) { check_family("control", control_goldens()); }
TEST(PeerCodec, HubRequestsBothWays) { check_family("hub", hub_goldens()); }
TEST(PeerCodec, ReplayMessagesBothWays) { check_family("replay", replay_goldens()); }

// A type byte no family knows reads as `Other` in every family and is written as nothing.
TEST(PeerCodec, UnknownTypesRewriteToNothingInEveryFamily) {
    std::vector<json> requests;
    for (const char* family : {"camera", "control", "hub", "replay"}) {
        requests.push_back(request("rewrite", family, "hex", "c4 0102"));
        requests.push_back(request("encode", family, "message", json{{"type", "other"}}));
    }
    const auto answers = ask_python(requests);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(requests[i].dump());
        EXPECT_EQ(answers[i].value("hex", answers[i].dump()), "");
    }
}

TEST(PeerCodec, TextsAreWrittenAlikeWithCutsAndBadBytes) {
    std::vector<std::string> texts = {
        std::string(300, 'a'), std::string(254, 'a') + "\xc3\xa9", std::string(252, 'a') + "\xf0\x9f\x8e\xa5",
        "a\x80z", "\xed\xa0\x80", "\xe2\x82z", "\xc0\xaf", "\xf4\x90\x80\x80", "\xf0\x9f\x8e", std::string(253, 'a') + "\xff",
        "\xff" + std::string(300, 'b'), "Caf\xc3\xa9 \xe2\x82\xac"};
    // Random texts near the 255-byte cut, drawn from bytes that start, continue
    // and break characters.
    texts.reserve(texts.size() + 80);
    std::mt19937 random(77);
    const std::uint8_t pieces[] = {'a', 0x80, 0xbf, 0x9f, 0xa0, 0x8f, 0x90, 0xc2, 0xdf, 0xe0,
                                   0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xc0, 0xff};
    for (int i = 0; i < 80; ++i) {  // the answers stay within one pipe buffer
        std::string text(230 + random() % 40, 'a');
        for (std::size_t at = random() % 8; at < text.size(); at += 1 + random() % 6) {
            text[at] = static_cast<char>(pieces[random() % std::size(pieces)]);
        }
        texts.push_back(std::move(text));
    }
    std::vector<json> requests;
    for (const auto& text : texts) requests.push_back(json{{"op", "text"}, {"text", {{"hex", to_hex(ByteView(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))}}}});
    const auto answers = ask_python(requests);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes written;
        write_text(texts[i], written);
        EXPECT_EQ(answers[i].value("hex", answers[i].dump()), to_hex(written));
    }
}

// Damaged messages: every golden message cut at every length, with one byte
// changed and with bytes appended. Both readers must give the same error, or
// both read it and write the same bytes back.
template <class Message>
void add_damaged(const std::vector<Golden<Message>>& goldens, std::mt19937& random, std::vector<Bytes>& out) {
    for (const auto& golden : goldens) {
        const Bytes bytes = from_hex(golden.hex);
        for (std::size_t length = 0; length <= bytes.size(); ++length) {
            out.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        }
        for (int round = 0; round < 40; ++round) {
            Bytes changed = bytes;
            changed[random() % changed.size()] = static_cast<std::uint8_t>(random());
            if (round % 4 == 0) changed.push_back(static_cast<std::uint8_t>(random()));
            out.push_back(std::move(changed));
        }
    }
}

template <class Message>
std::pair<std::string, std::string> cpp_outcome(ByteView bytes) {
    auto read = Message::decode(bytes);
    if (!read) return {"error", std::string(wire_error_text(read.error()))};
    if constexpr (Writable<Message>) {
        return {"hex", to_hex(encoded(*read))};
    } else {
        // Replay clip orders have no writer here; their camera messages do.
        if (const auto* camera = read->template get_if<ReplayMessage::Camera>()) {
            return {"hex", to_hex(encoded(camera->message))};
        }
        return {"", ""};
    }
}

template <class Message>
void compare_damaged(const char* family, const std::vector<Golden<Message>>& goldens) {
    std::mt19937 random(1234);
    std::vector<Bytes> inputs;
    add_damaged(goldens, random, inputs);
    std::vector<json> requests;
    for (const auto& input : inputs) requests.push_back(request("rewrite", family, "hex", to_hex(input)));
    const auto answers = ask_python(requests);
    int compared = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto [key, value] = cpp_outcome<Message>(inputs[i]);
        if (key.empty()) {
            EXPECT_FALSE(answers[i].contains("error")) << to_hex(inputs[i]);
            continue;
        }
        ++compared;
        EXPECT_EQ(answers[i].value(key, answers[i].dump()), value) << family << " " << to_hex(inputs[i]);
    }
    EXPECT_GT(compared, 0);
}

TEST(PeerCodec, DamagedCameraMessagesReadAlike) { compare_damaged("camera", camera_goldens()); }
TEST(PeerCodec, DamagedControlMessagesReadAlike) { compare_damaged("control", control_goldens()); }
TEST(PeerCodec, DamagedReplayMessagesReadAlike) { compare_damaged("replay", replay_goldens()); }

}  // namespace
}  // namespace corvantine::protocol::test
