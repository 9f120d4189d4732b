// The cable follower run against the USB multiplexer stand-in
// (tests/peers/usbmux_standin.py): a phone plugged in is listed and routed by
// cable until it is unplugged, as OBS's log and the thread list show.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "cable_phone.h"
#include "obs_host.h"
#include "plugin/direct/cable_follower.h"
#include "plugin/direct/direct_phones.h"
#include "protocol/dns_sd_support.h"
#include "protocol/usbmux_support.h"
#include "threads_named.h"

namespace corvantine::plugin {
namespace {

using corvantine::test::Multiplexer;
using CableStandin = corvantine::test::PhoneStandin;
using namespace std::chrono_literals;

constexpr const char* kFollowingPluginId = "0123456789abcdef0123456789abcdef";
// The follower thread's name as the kernel keeps it.
constexpr const char* kCableThread = "corvantine-cabl";

TEST(CableFollowing, APhonePluggedInIsListedAndRoutedByCableUntilUnplugged) {
    corvantine::test::ObsHost::get().clear_lines();
    CableStandin phone("cam-7", "Hall");
    ASSERT_GT(phone.port(), 0);
    Multiplexer service({"--bridge", "14320:" + std::to_string(phone.port())});
    ASSERT_GT(service.port(), 0);
    const auto state = new_direct_state("host", kFollowingPluginId, service.connector());
    start_cable_follower(*state);
    EXPECT_TRUE(corvantine::test::threads_named_become(kCableThread, 1));
    ASSERT_TRUE(service.listening());
    service.order({{"do", "attach"}, {"id", 21}, {"serial", "SER21"}});
    const auto refused = phone.next("refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], 503);
    ASSERT_TRUE(corvantine::test::eventually([&] { return !list_direct_phones(*state).empty(); }));
    const auto phones = list_direct_phones(*state);
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].camera_id, "cam-7");
    EXPECT_EQ(phones[0].name, "Hall");
    {
        PhoneSnapshot snapshot = snapshot_phones(*state);
        EXPECT_EQ(find_phone_route(*snapshot.registry, snapshot.browsed, "cam-7"), PhoneRoute{CableRoute{21}});
    }
    service.order({{"do", "detach"}, {"id", 21}});
    EXPECT_TRUE(corvantine::test::eventually([&] { return list_direct_phones(*state).empty(); }));
    EXPECT_TRUE(corvantine::test::ObsHost::get().wait_for_line(
        [](const std::string& line) { return line == "[corvantine-camera] USB: iPhone SER21 unplugged"; }, 10s));
    shutdown_direct(*state);
    EXPECT_EQ(corvantine::test::threads_named(kCableThread), 0u);
}

}  // namespace
}  // namespace corvantine::plugin
