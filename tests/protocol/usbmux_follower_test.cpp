// The USB follower and its dialers against the multiplexer stand-in
// (tests/peers/usbmux_standin.py), and through it the phone stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/usbmux/usbmux_follower.h"
#include "protocol/ws/ws_handshake.h"
#include "support/loopback.h"
#include "usbmux_support.h"

namespace corvantine::protocol {
namespace {

using corvantine::test::json;
using corvantine::test::Multiplexer;
using corvantine::test::RecordingEvents;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The follower looks at its stop flag at least every 100 ms, however quiet the
// service; a follower that did not would wait on the service for good. The rest
// is room for a loaded machine under ThreadSanitizer joining its threads. A stop
// in one of the system's own timed waits is measured against that wait instead.
constexpr auto kStopBound = 10s;
// The follower's pause between service connections, and a dialer's wait for the
// service's answer to its Connect.
constexpr auto kServicePause = 2s;
constexpr auto kConnectAnswerWait = 5s;

// usbmux_follow on a thread of its own, stopped as its owner stops it.
class Following {
public:
    explicit Following(UsbmuxConnector connector, std::function<void(std::uint64_t)> before_take = {},
                       bool dials_nothing = false)
        : connector_(std::move(connector)) {
        events.before_take = std::move(before_take);
        events.dials_nothing = dials_nothing;
        thread_ = std::thread([this] { usbmux_follow(events, connector_); });
    }
    ~Following() {
        if (thread_.joinable()) stop();
    }
    // How long the follower took to return once told to stop.
    Clock::duration stop() {
        const auto start = Clock::now();
        events.stop();
        thread_.join();
        return Clock::now() - start;
    }

    RecordingEvents events;

private:
    UsbmuxConnector connector_;
    std::thread thread_;
};

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(UsbmuxFollower, FollowsAttachAndDetach) {
    Multiplexer service;
    service.order({{"do", "result"}, {"id", 11}, {"number", 3}});
    service.order({{"do", "result"}, {"id", 12}, {"number", "hold"}});
    Following follower(service.connector());
    const auto listen = service.request("Listen");
    ASSERT_TRUE(listen);
    EXPECT_EQ((*listen)["keys"], json({"MessageType", "ClientVersionString", "ProgName"}));
    EXPECT_EQ((*listen)["header"], json({(*listen)["header"][0], 1, 8, 1}));
    ASSERT_TRUE(service.until([](const json& r) { return r["event"] == "replied"; }));
    ASSERT_TRUE(follower.events.wait_for([&] { return follower.events.kept_count_locked() == 1; }));

    // Over the network, or without properties: no dialer, no line.
    service.order({{"do", "attach"}, {"id", 9}, {"type", "Network"}, {"serial", "NET9"}});
    service.order({{"do", "attach"}, {"id", 10}, {"properties", false}});
    // No serial: two spaces; the app not running is logged once however often it is dialed.
    service.order({{"do", "attach"}, {"id", 11}});
    ASSERT_TRUE(follower.events.wait_for_log("USB: iPhone  plugged in"));
    ASSERT_TRUE(follower.events.wait_for_log("USB: iPhone : the camera app is not running"));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(service.until([](const json& r) {
            return r["event"] == "request" && r["message"]["MessageType"] == "Connect" && r["message"]["DeviceID"] == 11;
        }));
    }
    // The same id twice: the dialer is replaced, the device not forgotten.
    const auto twelve = Clock::now();
    service.order({{"do", "attach"}, {"id", 12}, {"serial", "S12"}});
    service.order({{"do", "attach"}, {"id", 12}, {"serial", "S12"}});
    service.order({{"do", "detach"}, {"id", 99}});
    service.order({{"do", "detach"}, {"id", 12}});
    ASSERT_TRUE(follower.events.wait_for_log("USB: iPhone S12 unplugged"));
    ASSERT_TRUE(follower.events.wait_for([&] { return !follower.events.calls_locked().empty(); }));
    EXPECT_EQ(follower.events.calls(), std::vector<std::string>{"forget 12"});
    const auto logs = follower.events.logs();
    EXPECT_EQ(count(logs, "USB: iPhone S12 plugged in"), 2u);
    EXPECT_EQ(count(logs, "USB: iPhone  plugged in"), 1u);
    EXPECT_EQ(count(logs, "USB: iPhone : the camera app is not running"), 1u);
    EXPECT_EQ(logs.size(), 5u) << testing::PrintToString(logs);
    // The stop joins the dialers of 12, whose Connect is held: before their own
    // wait for its answer would have ended.
    follower.stop();
    EXPECT_LT(Clock::now(), twelve + kConnectAnswerWait);
    // No connect for the phone on the network or the one without properties.
    for (const int id : {9, 10}) {
        EXPECT_FALSE(service.until([&](const json& r) { return r["event"] == "request" && r["message"]["DeviceID"] == id; }, 10ms));
    }
}

TEST(UsbmuxFollower, ServiceEndForgetsEveryDeviceAndLogsOnce) {
    Multiplexer service;
    for (const int id : {21, 22}) service.order({{"do", "result"}, {"id", id}, {"number", "hold"}});
    Following follower(service.connector());
    ASSERT_TRUE(service.listening());
    service.order({{"do", "attach"}, {"id", 21}, {"serial", "A"}});
    service.order({{"do", "attach"}, {"id", 22}, {"serial", "B"}});
    ASSERT_TRUE(follower.events.wait_for_log("USB: iPhone B plugged in"));
    service.order({{"do", "end"}});
    const std::string ended = "USB: Apple's USB service: failed to fill whole buffer";
    ASSERT_TRUE(follower.events.wait_for_log(ended));
    ASSERT_TRUE(follower.events.wait_for([&] { return follower.events.calls_locked().size() == 2; }));
    auto calls = follower.events.calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"forget 21", "forget 22"}));
    // 2 s later it listens again; the same end is not logged twice.
    ASSERT_TRUE(service.listening());
    EXPECT_EQ(follower.events.kept_count(), 2u);
    service.order({{"do", "end"}});
    ASSERT_TRUE(service.listening());
    EXPECT_EQ(count(follower.events.logs(), ended), 1u);
    // An event with a bad length ends the connection with its own line.
    service.order({{"do", "raw"}, {"hex", "0f000000010000000800000000000000"}});
    const std::string bad = "USB: Apple's USB service: Apple's USB service sent a bad message length";
    ASSERT_TRUE(follower.events.wait_for_log(bad));
    // Stopped in the pause that follows the line, before the pause would have ended.
    follower.stop();
    EXPECT_LT(Clock::now(), *follower.events.logged_at(bad) + kServicePause);
}

TEST(UsbmuxFollower, NotRunningIsLoggedOnce) {
    SocketAddress closed;
    {
        corvantine::test::Loopback gone;
        closed = gone.address();
    }
    std::mutex lock;
    std::condition_variable failed;
    std::vector<Clock::time_point> started;  // of each attempt that has failed
    Following follower([&](const StopCheck& stopped) {
        const auto start = Clock::now();
        auto connection = connect_usbmux_at(closed, stopped);
        const std::lock_guard hold(lock);
        started.push_back(start);
        failed.notify_all();
        return connection;
    });
    const std::string line = std::string("USB: Apple's USB service: ") + kUsbmuxNotRunning;
    ASSERT_TRUE(follower.events.wait_for_log(line));
    Clock::time_point second;
    {
        std::unique_lock hold(lock);
        ASSERT_TRUE(failed.wait_for(hold, 20s, [&] { return started.size() >= 2; }));
        second = started[1];
    }
    EXPECT_EQ(follower.events.logs(), std::vector<std::string>{line});
    // Stopped in the pause after the second attempt, before that pause would have ended.
    follower.stop();
    EXPECT_LT(Clock::now(), second + kServicePause);
}

TEST(UsbmuxFollower, StopsWhileListenIsUnanswered) {
    Multiplexer service({"--silent-listen"});
    Following follower(service.connector());
    ASSERT_TRUE(service.request("Listen"));
    EXPECT_LT(follower.stop(), kStopBound);
    EXPECT_TRUE(follower.events.logs().empty());
}

// The reply and the phone's first bytes come in one write: the dialer reads
// exactly the reply, and the phone's upgrade request is whole in the socket.
TEST(UsbmuxFollower, DialsThePhoneThroughTheService) {
    corvantine::test::PeerProcess phone(
        {CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/phone_standin.py", "--connections", "1", "--id",
         "cam-42", "--name", "Gym A", "--width", "160", "--height", "96", "--seconds", "1", "--no-sound"});
    const auto listening = phone.read_line(60s);
    ASSERT_TRUE(listening);
    const int phone_port = json::parse(*listening)["port"].get<int>();
    Multiplexer service({"--bridge", "14320:" + std::to_string(phone_port)});
    Following follower(service.connector());
    ASSERT_TRUE(service.listening());
    service.order({{"do", "attach"}, {"id", 31}, {"serial", "P31"}});
    ASSERT_TRUE(follower.events.wait_for([&] { return !follower.events.calls_locked().empty(); }));
    auto socket = follower.events.phone(31);
    ASSERT_TRUE(socket);
    auto request = read_ws_upgrade_request(*socket, 5s);
    ASSERT_TRUE(request) << request.error().text;
    ASSERT_TRUE(request->camera);
    EXPECT_EQ(request->camera->id, "cam-42");
    EXPECT_EQ(request->camera->name, "Gym A");
    EXPECT_EQ(follower.events.calls(), std::vector<std::string>{"take 31"});
    EXPECT_LT(follower.stop(), kStopBound);
}

// A phone detached while its dialer connects leaves no phone behind: the
// service sends the Detached and at once the answer to the Connect, racing.
TEST(UsbmuxFollower, DetachDuringConnectLeavesNoPhone) {
    // Takes the bridged connections into its backlog (16), says nothing.
    corvantine::test::Loopback phone_port;
    Multiplexer service({"--bridge", "14320:" + std::to_string(phone_port.port())});
    Following follower(service.connector());
    ASSERT_TRUE(service.listening());
    std::vector<int> ids;
    for (int id = 41; id < 53; ++id) ids.push_back(id);
    for (const int id : ids) {
        service.order({{"do", "detach_on_connect"}, {"id", id}});
        service.order({{"do", "attach"}, {"id", id}});
        ASSERT_TRUE(follower.events.wait_for([&] {
            const auto& calls = follower.events.calls_locked();
            return std::find(calls.begin(), calls.end(), "forget " + std::to_string(id)) != calls.end();
        }));
    }
    EXPECT_LT(follower.stop(), kStopBound);
    EXPECT_TRUE(follower.events.phone_ids().empty());
    // A hand-over, when it came first, came before the forgetting.
    const auto calls = follower.events.calls();
    for (const int id : ids) {
        const auto take = std::find(calls.begin(), calls.end(), "take " + std::to_string(id));
        const auto forget = std::find(calls.begin(), calls.end(), "forget " + std::to_string(id));
        EXPECT_TRUE(take == calls.end() || take < forget) << testing::PrintToString(calls);
    }
}

// A second attach while the old dialer hands its socket over, then a detach:
// the forgetting still comes after the hand-over, and no phone is left.
TEST(UsbmuxFollower, ReattachDuringHandOverLeavesNoPhone) {
    corvantine::test::Loopback phone_port;
    Multiplexer service({"--bridge", "14320:" + std::to_string(phone_port.port())});
    std::mutex gate_lock;
    std::condition_variable gate;
    bool taking = false;
    bool released = false;
    Following follower(service.connector(), [&](std::uint64_t) {
        std::unique_lock hold(gate_lock);
        taking = true;
        gate.notify_all();
        gate.wait(hold, [&] { return released; });
    });
    const auto release = [&] {
        const std::lock_guard hold(gate_lock);
        released = true;
        gate.notify_all();
    };
    ASSERT_TRUE(service.listening());
    service.order({{"do", "attach"}, {"id", 61}, {"serial", "R"}});
    {
        std::unique_lock hold(gate_lock);
        ASSERT_TRUE(gate.wait_for(hold, 20s, [&] { return taking; }));
    }
    service.order({{"do", "attach"}, {"id", 61}, {"serial", "R"}});
    service.order({{"do", "detach"}, {"id", 61}});
    // A follower that did not wait for the hand-over forgets the phone now.
    const bool forgot_early = follower.events.wait_for(
        [&] { return !follower.events.calls_locked().empty(); }, 500ms);
    release();
    EXPECT_FALSE(forgot_early);
    ASSERT_TRUE(follower.events.wait_for([&] { return follower.events.calls_locked().size() == 2; }));
    EXPECT_EQ(follower.events.calls(), (std::vector<std::string>{"take 61", "forget 61"}));
    EXPECT_TRUE(follower.events.phone_ids().empty());
    EXPECT_LT(follower.stop(), kStopBound);
}

// An owner that fails while it takes a phone's socket does not leave the
// dialer's hand-over open: the detach that follows is handled, and the stop too.
TEST(UsbmuxFollower, HandOverThatThrowsStillLetsTheDetachThrough) {
    corvantine::test::Loopback phone_port;
    Multiplexer service({"--bridge", "14320:" + std::to_string(phone_port.port())});
    auto follower = std::make_unique<Following>(service.connector(), [](std::uint64_t) {
        throw std::runtime_error("the registry is full");
    });
    ASSERT_TRUE(service.listening());
    service.order({{"do", "attach"}, {"id", 71}, {"serial", "T"}});
    ASSERT_TRUE(follower->events.wait_for_log("USB: iPhone T: the registry is full"));
    service.order({{"do", "detach"}, {"id", 71}});
    // The phone is forgotten after its unplugging is logged: waited for itself.
    const auto forgotten = [&] {
        const auto& calls = follower->events.calls_locked();
        return std::find(calls.begin(), calls.end(), "forget 71") != calls.end();
    };
    if (!follower->events.wait_for(forgotten, 10s)) {
        (void)follower.release();  // its thread waits for good; left to the process's end
        FAIL() << "the detach waited for a hand-over that had ended";
    }
    EXPECT_EQ(follower->events.calls(), std::vector<std::string>{"forget 71"});
    EXPECT_EQ(count(follower->events.logs(), "USB: iPhone T unplugged"), 1u);
    EXPECT_LT(follower->stop(), kStopBound);
}

// A service that reports more phones than any venue has: the dialers are
// bounded, the refusal said once, and a place freed by a detach is taken again.
TEST(UsbmuxFollower, DialersAreBoundedAndTheRefusalLoggedOnce) {
    Multiplexer service;
    Following follower(service.connector(), {}, /*dials_nothing=*/true);
    ASSERT_TRUE(service.listening());
    const int first = 1000;
    const int attached = static_cast<int>(kMostUsbPhones) + 8;
    for (int id = first; id < first + attached; ++id) {
        service.order({{"do", "attach"}, {"id", id}, {"serial", "S" + std::to_string(id)}});
    }
    service.order({{"do", "detach"}, {"id", first}});
    service.order({{"do", "attach"}, {"id", 2000}, {"serial", "S2000"}});
    ASSERT_TRUE(follower.events.wait_for_log("USB: iPhone S2000 plugged in"));
    const auto logs = follower.events.logs();
    std::size_t plugged = 0;
    std::size_t refused = 0;
    for (const std::string& line : logs) {
        plugged += line.ends_with(" plugged in") ? 1 : 0;
        refused += line.find("is not followed") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(plugged, kMostUsbPhones + 1);
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(count(logs, "USB: iPhone S" + std::to_string(first + kMostUsbPhones) + " is not followed: " +
                              std::to_string(kMostUsbPhones) + " iPhones are followed already"),
              1u);
    EXPECT_EQ(count(logs, "USB: iPhone S" + std::to_string(first) + " unplugged"), 1u);
    EXPECT_LT(follower.stop(), kStopBound);
    const auto asked = follower.events.asked();
    EXPECT_LE(asked.size(), kMostUsbPhones + 1);
    EXPECT_EQ(asked.count(first + static_cast<int>(kMostUsbPhones)), 0u) << "a refused phone got a dialer";
}

// A dialer waiting for the service's answer is cut short by the stop.
TEST(UsbmuxFollower, StopsWhileADialerWaits) {
    Multiplexer service;
    service.order({{"do", "result"}, {"id", 51}, {"number", "hold"}});
    Following follower(service.connector());
    ASSERT_TRUE(service.listening());
    const auto attached = Clock::now();
    service.order({{"do", "attach"}, {"id", 51}, {"serial", "H"}});
    ASSERT_TRUE(service.until([](const json& r) { return r["event"] == "holding"; }));
    // Stopped before the dialer's own wait for the answer, begun after the attach, would have ended.
    follower.stop();
    EXPECT_LT(Clock::now(), attached + kConnectAnswerWait);
    EXPECT_EQ(follower.events.calls(), std::vector<std::string>{"forget 51"});
    EXPECT_EQ(follower.events.logs(), std::vector<std::string>{"USB: iPhone H plugged in"});
}

}  // namespace
}  // namespace corvantine::protocol
