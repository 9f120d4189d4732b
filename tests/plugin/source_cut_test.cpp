// Cuts made by the module itself, in real libobs against a silent port and the
// Tessary stand-in: a source destroyed while its hub socket is in its handshake
// or while its worker awaits Tessary's camera list returns at once; a cut ends
// the WebSocket with a Close frame (1000) and is no failure worth a log line.

#include <gtest/gtest.h>
#include <obs-module.h>
#include <winsock2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "obs_host.h"
#include "plugin/hub/fetch_camera_list.h"
#include "protocol/ws/socket.h"
#include "source_settings.h"
#include "standin_process.h"

namespace {

using corvantine::protocol::Socket;
using corvantine::test::ObsHost;
using corvantine::test::StandinProcess;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The hub socket's handshake time-out, against which a destroy is measured.
constexpr auto kHandshakeTimeout = 2000ms;

// A port that takes connections and never answers: the test accepts each
// connection itself, so that it knows when the module's request has come.
struct SilentPort {
    Socket listener{(static_cast<void>(corvantine::protocol::ensure_winsock()), ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))};
    int port = 0;
    SilentPort() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(listener.get(), 8);
        int length = sizeof at;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
    }
    std::string hub() const { return "http://127.0.0.1:" + std::to_string(port); }
    // The next connection, once its whole request head has come; never answered.
    Socket accept_request() {
        auto ready = listener.wait_readable(10000);
        if (!ready || !*ready) return Socket();
        Socket accepted(::accept(listener.get(), nullptr, nullptr));
        std::string head;
        std::uint8_t buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto readable = accepted.wait_readable(10000);
            if (!readable || !*readable) return Socket();
            auto got = accepted.read(buffer);
            if (!got || *got == 0) return Socket();
            head.append(reinterpret_cast<const char*>(buffer), *got);
        }
        return accepted;
    }
};

class SourceCut : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(host().load_module(), nullptr);
        host().clear_lines();
    }
    static ObsHost& host() { return ObsHost::get(); }
    static Clock::duration timed_destroy(obs_source_t* source) {
        const auto started = Clock::now();
        ObsHost::release_and_wait(source);
        return Clock::now() - started;
    }
};

TEST_F(SourceCut, DestroyInTheHandshakeReturnsWellBeforeItsTimeOut) {
    struct Case {
        const char* id;
        json settings;
    };
    SilentPort silent;
    const Case cases[] = {{"corvantine_camera", {{"hub", silent.hub()}, {"camera", "s1"}}},
                          {"corvantine_replay", {{"hub", silent.hub()}, {"meet", "m"}, {"platform", "p"}}}};
    for (const Case& c : cases) {
        obs_source_t* source = corvantine::test::create_source(c.id, "cut", c.settings);
        const Socket accepted = silent.accept_request();
        ASSERT_TRUE(accepted.valid()) << c.id << ": the upgrade request never came";
        // Half the time-out leaves a loaded machine a wide margin; a destroy
        // that waits for the handshake takes nearly all of it.
        EXPECT_LT(timed_destroy(source), kHandshakeTimeout / 2) << c.id;
    }
    EXPECT_TRUE(host().lines_containing("cut: ").empty()) << "a handshake the module cut is no failure";
}

TEST_F(SourceCut, DestroyWhileTheWorkerAwaitsTheCameraListReturnsAtOnce) {
    // Every list request goes unanswered; every watch ends at once, so that the
    // worker's next turn asks for the list that the properties failed to get.
    StandinProcess standin(json{{"cameras", {{{"behaviour", "silence"}}}},
                                {"watch", {{{"steps", json::array()}, {"then", "end"}}}}});
    obs_source_t* source = corvantine::test::create_source("corvantine_camera", "cut", {{"hub", standin.hub()}, {"camera", "f1"}});
    obs_properties_destroy(obs_source_properties(source));
    ASSERT_TRUE(standin.next_event("camera-list", 10s)) << "the properties' request";
    ASSERT_TRUE(standin.next_event("camera-list", 10s)) << "the worker's request";
    const auto took = timed_destroy(source);
    EXPECT_LT(took, std::chrono::milliseconds(corvantine::plugin::kCameraListAnswerDeadlineMs) / 2);
}

TEST_F(SourceCut, ACutEndsTheWatchWithANormalClosureAndLogsNoFailure) {
    StandinProcess standin(json{{"watch", {{{"steps", json::array()}}}}});
    obs_source_t* source = corvantine::test::create_source("corvantine_camera", "cut", {{"hub", standin.hub()}, {"camera", "n1"}});
    ASSERT_TRUE(standin.next_event("websocket", 10s));
    ASSERT_TRUE(host().wait_for_line([](const std::string& l) { return l.ends_with("n1: watching on Tessary"); }, 10s));
    // A settings change cuts the watch; the next one connects with the new settings.
    corvantine::test::update_source(source, {{"camera", "n2"}});
    auto closed = standin.next_event("peer-closed", 10s);
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1000) << "the module closed the WebSocket itself";
    ASSERT_TRUE(standin.next_event("websocket", 10s));
    ASSERT_TRUE(host().wait_for_line([](const std::string& l) { return l.ends_with("n2: watching on Tessary"); }, 10s));
    ObsHost::release_and_wait(source);
    closed = standin.next_event("peer-closed", 10s);
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1000);
    // Destroy joined the worker, so every line of its last turn is written.
    EXPECT_TRUE(host().lines_containing("Tessary ended the connection").empty());
    EXPECT_TRUE(host().lines_containing("n1: ").size() == 1 && host().lines_containing("n2: ").size() == 1)
        << "only the two watching lines";
}

}  // namespace
