// The camera sender's direct mode with what only the Linux stand-in shows:
// its announcement on the simulated DNS-SD network, seen by the camera
// browser, and the threads it leaves (none) once stopped.

#include <gtest/gtest.h>

#include <corvantine_platform/calls.h>
#include <corvantine_platform/dns_sd.h>
#include <corvantine_platform/threads.h>

#include <algorithm>
#include <chrono>

#include "protocol/browse/camera_browser.h"
#include "protocol/dns_sd_support.h"
#include "sender/viewer_peers.h"
#include "support/platform_calls.h"

namespace corvantine::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t threads_called(const std::string& name) {
    const auto names = corvantine_platform::live_thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

std::size_t sender_threads() {
    std::size_t count = 0;
    for (const auto& name : corvantine_platform::live_thread_names()) count += name.rfind("camera-sender", 0) == 0;
    return count;
}

protocol::SenderConfig announcing() {
    protocol::SenderConfig config = test_sender_config();
    config.announce = true;
    return config;
}

class SenderAnnounce : public DnsSdTest {};

std::optional<protocol::BrowsedCamera> browsed(const protocol::CameraBrowser& browser, const std::string& name) {
    std::optional<protocol::BrowsedCamera> found;
    eventually([&] {
        for (const auto& camera : browser.cameras()) {
            if (camera.instance_name == name) found = camera;
        }
        return found.has_value();
    }, 10s);
    return found;
}

TEST_F(SenderAnnounce, TheBrowserFindsTheCameraByItsNameIdAndPortUntilTheSenderStops) {
    auto browser = protocol::CameraBrowser::start(kCameraType);
    ASSERT_TRUE(browser);
    ListeningSender camera(announcing());
    const auto first = browsed(*browser, "Stage Left");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->camera_id, test_sender_config().camera_id);
    EXPECT_EQ(first->port, camera.port);
    EXPECT_EQ(first->ipv4, dns_sd::host_address());
    camera.sender->set_name("Stage Right");
    EXPECT_TRUE(browsed(*browser, "Stage Right")) << "a new name is announced again";
    EXPECT_TRUE(eventually([&] { return browser->cameras().size() == 1; }, 10s)) << "the old name is withdrawn";
    camera.sender->stop();
    EXPECT_TRUE(eventually([&] { return browser->cameras().empty(); }, 10s));
}

TEST_F(SenderAnnounce, ARefusedRegistrationIsTriedAgainFiveSecondsLater) {
    auto browser = protocol::CameraBrowser::start(kCameraType);
    ASSERT_TRUE(browser);
    const unsigned registers = layer_call_count("DnsServiceRegister");
    fail_layer_call("DnsServiceRegister", 87, 0, 1);
    const auto spawned = Clock::now();
    ListeningSender camera(announcing());
    ASSERT_TRUE(browsed(*browser, "Stage Left"));
    EXPECT_GE(Clock::now() - spawned, 5s);
    EXPECT_EQ(layer_call_count("DnsServiceRegister"), registers + 2);
}

// Announcing: the simulated network's callbacks are awaited before the process ends.
class SenderListenerStop : public DnsSdTest {};

TEST_F(SenderListenerStop, EndsWithinItsBoundAndLeavesNoThreadOfTheSender) {
    const std::size_t before = sender_threads();
    ListeningSender camera(announcing());
    Viewers viewers(camera.port);
    viewers.obs("v", std::string(32, 'a'));
    ASSERT_TRUE(viewers.take_message("v", kStreamConfigType));  // written once the reader runs
    viewers.dial("silent", "silent");  // its dialed thread waits in the upgrade
    ASSERT_TRUE(viewers.take("silent", "request"));
    // Each thread names itself once it runs, which on a loaded machine may be a while after it was started.
    for (const char* name : {"camera-sender", "camera-sender-reader", "camera-sender-listen", "camera-sender-hub-watch",
                             "camera-sender-announce", "camera-sender-dialed"}) {
        EXPECT_TRUE(eventually([&] { return threads_called(name) >= 1; })) << name << " never ran";
    }
    const auto stopping = Clock::now();
    camera.sender->stop();
    const auto took = Clock::now() - stopping;
    // 250 ms for the listener and 2 s for a dialed thread in its upgrade, with room for a loaded machine.
    EXPECT_LT(took, 2250ms + 750ms);
    EXPECT_EQ(sender_threads(), before) << "no thread outlives the sender";
    const auto close = viewers.take("v", "close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["code"], 1000);
    EXPECT_TRUE(viewers.take("silent", "ended"));
}

}  // namespace
}  // namespace corvantine::test
