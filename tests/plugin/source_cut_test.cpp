// Cuts made by the module itself, in real libobs against a silent port and the
// Tessary stand-in: a source destroyed while its hub socket is in its handshake
// logs no failure; a cut ends the WebSocket with a Close frame (1000) and is no
// failure worth a log line.

#include <gtest/gtest.h>
#include <obs-module.h>
#include <winsock2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "obs_host.h"
#include "protocol/ws/socket.h"
#include "silent_port.h"
#include "source_settings.h"
#include "standin_process.h"

namespace {

using corvantine::protocol::Socket;
using corvantine::test::ObsHost;
using corvantine::test::SilentPort;
using corvantine::test::StandinProcess;
using nlohmann::json;
using namespace std::chrono_literals;

class SourceCut : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(host().load_module(), nullptr);
        host().clear_lines();
    }
    static ObsHost& host() { return ObsHost::get(); }
};

TEST_F(SourceCut, ADestroyInTheHandshakeIsNoFailure) {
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
        ObsHost::release_and_wait(source);
    }
    // Destroy joined the workers, so every line of theirs is written.
    EXPECT_TRUE(host().lines_containing("(os error").empty()) << "a handshake the module cut is no failure";
    EXPECT_TRUE(host().lines_containing("handshake").empty());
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
