// The hub socket answers Tessary's Close frame with its own, carrying the same
// code, before it reports that Tessary closed the connection.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "plugin/socket/hub_socket.h"
#include "standin_process.h"

namespace {

using corvantine::plugin::open_hub_socket;
using corvantine::plugin::read_hub_message;
using corvantine::test::StandinProcess;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(HubClose, TessarysCloseIsAnsweredWithItsCode) {
    struct Case {
        const char* close_hex;   // the frame Tessary sends
        const char* answer_hex;  // the payload the module answers with
    };
    const Case cases[] = {{"880203e9", "03e9"}, {"880503e8627965", "03e8"}, {"8800", ""}};
    for (const Case& c : cases) {
        const json session = {{"mode", "raw"}, {"steps", json::array({{{"send_hex", c.close_hex}}})}};
        StandinProcess standin(json{{"watch", json::array({session})}});
        auto hub = open_hub_socket(standin.watch_url("?camera=c1"), "");
        ASSERT_TRUE(hub) << hub.error();
        std::optional<std::string> error;
        for (const auto until = Clock::now() + 10s; !error && Clock::now() < until;) {
            auto read = read_hub_message(*hub, 1'000'000);
            if (!read) error = read.error();
        }
        EXPECT_EQ(error, "Tessary closed the connection") << c.close_hex;
        auto received = standin.next_event("raw-received", 10s);
        ASSERT_TRUE(received) << c.close_hex << ": no answer";
        const auto frame = bytes_of_hex((*received)["hex"]);
        const auto payload = bytes_of_hex(c.answer_hex);
        ASSERT_EQ(frame.size(), 6 + payload.size()) << c.close_hex;
        EXPECT_EQ(frame[0], 0x88) << "a final Close frame";
        EXPECT_EQ(frame[1], 0x80 | payload.size()) << "masked, as a client's";
        for (std::size_t i = 0; i < payload.size(); ++i) {
            EXPECT_EQ(frame[6 + i] ^ frame[2 + i % 4], payload[i]) << c.close_hex << " byte " << i;
        }
    }
}

}  // namespace
