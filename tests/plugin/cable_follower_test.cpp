// The cable follower's side of Direct to OBS: phone sockets handed over by the
// dialers, with the phone stand-in (tests/peers/phone_standin.py) dialing in
// its WebSocket, and the kept service socket. Sockets and threads only: these
// run under wine too. The follower run against the USB multiplexer stand-in,
// seen through OBS, is cable_following_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "plugin/direct/cable_follower.h"
#include "plugin/direct/direct_phones.h"
#include "protocol/usbmux_support.h"
#include "support/loopback.h"
#include "support/peer_process.h"
#include "cable_phone.h"

namespace corvantine::plugin {
namespace {

using corvantine::protocol::Socket;
using corvantine::protocol::UsbDevice;
using corvantine::test::Loopback;
using corvantine::test::Multiplexer;
using CableStandin = corvantine::test::PhoneStandin;
using nlohmann::json;
using namespace std::chrono_literals;


// The peer's next read: true when the stream ended (the socket was closed here).
bool ended(const Socket& peer) {
    // Waits up to 10 s and returns false if the wait fails or times out. A read error or a
    // zero-byte read both count as the end of the stream.
    std::uint8_t byte = 0;
    auto readable = peer.wait_readable(10000);
    if (!readable || !*readable) return false;
    auto read = peer.read(std::span<std::uint8_t>(&byte, 1));
    return !read || *read == 0;
}

// Collects bytes until the peer closes or 10 s pass with nothing to read. A socket the follower
// keeps open therefore costs the full 10 s before the text comes back.
std::string received(const Socket& peer) {
    std::string text;
    std::uint8_t buffer[256];
    for (;;) {
        auto readable = peer.wait_readable(10000);
        if (!readable || !*readable) break;
        auto read = peer.read(std::span<std::uint8_t>(buffer, sizeof buffer));
        if (!read || *read == 0) break;
        text.append(reinterpret_cast<const char*>(buffer), *read);
    }
    return text;
}

class CableFollowerTest : public testing::Test {
protected:
    // Copies the record out under the registry lock, so the result stays valid after the lock is
    // released.
    std::optional<CablePhone> recorded(std::uint64_t device) {
        const std::lock_guard hold(registry_->lock);
        const auto found = registry_->cable_phones.find(device);
        if (found == registry_->cable_phones.end()) return std::nullopt;
        return found->second;
    }
    // Registers the link as the waiter for this camera id, replacing any earlier waiter for the
    // same id.
    std::shared_ptr<PhoneLink> wait_on_cable(const std::string& id) {
        auto link = std::make_shared<PhoneLink>(id);
        const std::lock_guard hold(registry_->lock);
        registry_->cable_waiters[id] = link;
        return link;
    }

    // `registry_` and `logged_` are declared before `follower_`. They are constructed before it
    // and outlive it, so its callback and shared registry stay valid throughout.
    std::shared_ptr<PhoneRegistry> registry_ = new_phone_registry();
    std::vector<std::string> logged_;
    CableFollower follower_{registry_, [this](std::string_view line) { logged_.emplace_back(line); }};
};

// With no link waiting, the phone gets a 503 refusal, yet it is still recorded under its device
// number. `forget_device` drops the record and makes the device count as new again.
TEST_F(CableFollowerTest, APhoneWithoutAWaitingLinkIsRecordedAndRefused) {
    CableStandin phone;
    ASSERT_GT(phone.port(), 0);
    const UsbDevice device{"SERIAL1", 7};
    EXPECT_TRUE(follower_.is_new_device(device));
    follower_.take_phone_socket(device, phone.dial());
    const auto refused = phone.next("refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], 503);
    EXPECT_EQ(recorded(7), (CablePhone{"Gym A", "cam-1"}));
    EXPECT_FALSE(follower_.is_new_device(device));
    follower_.forget_device(device);
    EXPECT_TRUE(follower_.is_new_device(device));
    EXPECT_EQ(recorded(7), std::nullopt);
}

// The link's pending slot holds the latest socket and its device. When device 8 arrives, the
// connection from device 7 is refused, while both phones stay recorded.
TEST_F(CableFollowerTest, AWaitingLinkTakesThePhoneAndASecondSocketReplacesTheFirst) {
    CableStandin phone;
    ASSERT_GT(phone.port(), 0);
    const auto link = wait_on_cable("cam-1");
    follower_.take_phone_socket({"S1", 7}, phone.dial());
    ASSERT_TRUE(phone.next("connected"));
    {
        const std::lock_guard hold(link->pending_lock);
        ASSERT_TRUE(link->pending.has_value());
        EXPECT_EQ(link->pending->device_id, 7u);
        ASSERT_TRUE(link->pending->request.camera.has_value());
        EXPECT_EQ(link->pending->request.camera->id, "cam-1");
    }
    follower_.take_phone_socket({"S2", 8}, phone.dial());
    // The first connection gets the refusal; the second waits for the link.
    const auto refused = phone.next("refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["connection"], 1);
    EXPECT_EQ((*refused)["status"], 503);
    {
        const std::lock_guard hold(link->pending_lock);
        ASSERT_TRUE(link->pending.has_value());
        EXPECT_EQ(link->pending->device_id, 8u);
        // Empties the slot the test inspected, so no pending phone is left on the link.
        link->pending.reset();
    }
    EXPECT_EQ(recorded(7), (CablePhone{"Gym A", "cam-1"}));
    EXPECT_EQ(recorded(8), (CablePhone{"Gym A", "cam-1"}));
}

// A waiter only takes a phone whose request names its own camera id, here "cam-2" against the
// phone's "cam-1".
TEST_F(CableFollowerTest, ALinkWaitingForAnotherCameraDoesNotTakeThePhone) {
    CableStandin phone;
    ASSERT_GT(phone.port(), 0);
    const auto link = wait_on_cable("cam-2");
    follower_.take_phone_socket({"S1", 7}, phone.dial());
    const auto refused = phone.next("refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], 503);
    const std::lock_guard hold(link->pending_lock);
    EXPECT_FALSE(link->pending.has_value());
}

struct RequestCase {
    const char* label;
    const char* sent;  // nullptr: nothing within the 2 s
    bool recorded;
    bool refused;
    friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.label; }
};

// A line that is not a request is closed without an answer or a record. A WebSocket request that
// names no camera is recorded with empty texts and answered with the refusal.
const RequestCase kRequests[] = {
    {"nothing_within_two_seconds", nullptr, false, false},
    {"not_a_request", "HELLO\r\n\r\n", false, false},
    {"request_naming_no_camera",
     "GET / HTTP/1.1\r\nHost: phone\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
     true, true},
};

class PhoneRequest : public CableFollowerTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(PhoneRequest, IsReadWithinTwoSecondsOrTheSocketIsClosedUnrecorded) {
    const RequestCase& c = GetParam();
    Loopback loopback;
    auto [phone_side, module_side] = loopback.pair();
    if (c.sent != nullptr) {
        const std::string_view sent = c.sent;
        // Written before the socket is handed over, so the request is already buffered when the
        // follower reads.
        ASSERT_TRUE(phone_side.write_all(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size())));
    }
    // A link waits for "cam-1" in every case, and none of these requests may fill it.
    const auto link = wait_on_cable("cam-1");
    follower_.take_phone_socket({"S", 3}, std::move(module_side));
    const std::string answer = received(phone_side);
    EXPECT_EQ(answer, c.refused ? std::string(corvantine::protocol::kWsRefusal) : std::string());
    if (c.recorded) {
        // Recorded with empty texts: neither listed nor routable, and not dialed again.
        EXPECT_EQ(recorded(3), (CablePhone{"", ""}));
        EXPECT_FALSE(follower_.is_new_device({"S", 3}));
        // A camera id that is empty does not route to the phone recorded with empty texts.
        EXPECT_EQ(find_phone_route(*registry_, {}, ""), PhoneRoute{NotFound{}});
    } else {
        EXPECT_EQ(recorded(3), std::nullopt);
        EXPECT_TRUE(follower_.is_new_device({"S", 3}));
    }
    const std::lock_guard hold(link->pending_lock);
    EXPECT_FALSE(link->pending.has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, PhoneRequest, testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.label); });

// A phone plugged in and out in a loop: the lines are logged once, then counted
// at most once a second each.
TEST_F(CableFollowerTest, ChurnIsLoggedOnceThenCounted) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i) {
        follower_.log("USB: iPhone C1 plugged in");
        follower_.log("USB: iPhone C1 unplugged");
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::vector<std::string> fresh;
    for (const std::string& line : logged_) {
        if (line.find(" (repeated ") == std::string::npos) fresh.push_back(line);
    }
    EXPECT_EQ(fresh, (std::vector<std::string>{"USB: iPhone C1 plugged in", "USB: iPhone C1 unplugged"}));
    EXPECT_LE(logged_.size(), 2u + 2u * static_cast<std::size_t>(seconds.count() + 1));
}

// Keeping a second service socket closes the first. A zero-timeout wait that returns not readable
// shows the second is still open with nothing sent.
TEST_F(CableFollowerTest, AKeptServiceSocketIsClosedWhenTheNextComes) {
    Loopback loopback;
    auto [first_peer, first] = loopback.pair();
    auto [second_peer, second] = loopback.pair();
    follower_.keep_service_socket(std::move(first));
    follower_.keep_service_socket(std::move(second));
    EXPECT_TRUE(ended(first_peer));
    auto readable = second_peer.wait_readable(0);
    ASSERT_TRUE(readable);
    EXPECT_FALSE(*readable);
    // Stopping shuts the kept one down.
    follower_.stop();
    EXPECT_TRUE(ended(second_peer));
}

// After `stop`, a late socket is refused at once.
TEST_F(CableFollowerTest, ALateServiceSocketAfterShutdownIsShutDownAndClosedAtOnce) {
    follower_.stop();
    EXPECT_TRUE(follower_.stopping());
    Loopback loopback;
    auto [peer, late] = loopback.pair();
    // The duplicate is a second handle on the same socket, so it can see whether the connection
    // itself was shut down.
    auto kept = late.duplicate();
    ASSERT_TRUE(kept);
    follower_.keep_service_socket(std::move(late));
    EXPECT_TRUE(ended(peer));
    // Shut down, not only closed: the follower's own handle of it reads its end too.
    std::uint8_t byte = 0;
    // A shutdown ends the connection for every handle, so this duplicate also reads the end.
    // Merely closing the handle passed to the follower would not end it here.
    const auto read = kept->read(std::span<std::uint8_t>(&byte, 1));
    EXPECT_TRUE(!read || *read == 0);
}

}  // namespace
}  // namespace corvantine::plugin
