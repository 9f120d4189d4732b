// The phone registry: routes and the listed phones, from the browse list of the
// simulated DNS-SD network and the phones recorded on a cable; blocked
// endpoints; the first callers' wait for discovery; shut-down.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "obs_host.h"
#include "plugin/direct/direct_phones.h"
#include "plugin/direct/direct_state.h"
#include "protocol/dns_sd_support.h"
#include "support/platform_calls.h"
#include "threads_named.h"

namespace corvantine::plugin {

// Lets gtest print a DirectPhone in failure messages as {camera_id, name}, with both fields quoted
// by test::print_quoted_ascii.
inline void PrintTo(const DirectPhone& phone, std::ostream* out) {
    *out << "{";
    test::print_quoted_ascii(phone.camera_id, out);
    *out << ", ";
    test::print_quoted_ascii(phone.name, out);
    *out << "}";
}
// Equality compares only camera_id and name; the EXPECT_EQ checks on vectors of DirectPhone below
// depend on it.
inline bool operator==(const DirectPhone& a, const DirectPhone& b) {
    return a.camera_id == b.camera_id && a.name == b.name;
}

namespace {

using corvantine::protocol::BrowsedCamera;
using corvantine::test::camera_service;
using corvantine::test::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace dns_sd = corvantine::test::dns_sd;
using corvantine::test::fail_layer_call;
using corvantine::test::layer_call_count;

// The plugin id that every DirectState in this file is created with.
constexpr const char* kRegistryPluginId = "0123456789abcdef0123456789abcdef";

BrowsedCamera browsed(const char* name, const char* id, std::uint8_t last, std::uint16_t port) {
    return BrowsedCamera{name, id, {10, 0, 0, last}, port};
}

// One row of the route table: cable phones keyed by device number, blocked endpoints, the browse
// list, and the route expected for "cam-1".
struct RouteCase {
    const char* label;
    std::map<std::uint64_t, CablePhone> cable;
    std::vector<BlockedEndpoint> blocked;
    std::vector<BrowsedCamera> list;
    PhoneRoute route;  // for "cam-1"
    friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.label; }
};

// A cable phone with the camera id wins over the network. Among cable devices, the first in map
// order wins, so keys 12 and 4 give CableRoute{4}. Otherwise the first browse entry wins whose
// address, port and camera id together are not blocked, so a block for "cam-2" leaves "cam-1"
// reachable.
const RouteCase kRoutes[] = {
    {"nothing", {}, {}, {}, NotFound{}},
    {"network", {}, {}, {browsed("Gym", "cam-1", 5, 14320)}, NetworkRoute{{10, 0, 0, 5}, 14320}},
    {"cable_over_network", {{9, {"Gym USB", "cam-1"}}}, {}, {browsed("Gym", "cam-1", 5, 14320)}, CableRoute{9}},
    {"first_cable_device_of_the_map", {{12, {"B", "cam-1"}}, {4, {"A", "cam-1"}}}, {}, {}, CableRoute{4}},
    {"other_cable_camera", {{9, {"Hall", "cam-2"}}}, {}, {browsed("Gym", "cam-1", 5, 14320)},
     NetworkRoute{{10, 0, 0, 5}, 14320}},
    {"cable_phone_that_named_no_camera", {{9, {"", ""}}}, {}, {}, NotFound{}},
    {"first_entry_in_list_order", {}, {}, {browsed("Gym", "cam-1", 7, 1), browsed("Gym 2", "cam-1", 6, 2)},
     NetworkRoute{{10, 0, 0, 7}, 1}},
    {"blocked_entry_skipped", {}, {{{10, 0, 0, 7}, 1, "cam-1"}},
     {browsed("Gym", "cam-1", 7, 1), browsed("Gym 2", "cam-1", 6, 2)}, NetworkRoute{{10, 0, 0, 6}, 2}},
    {"only_entry_blocked", {}, {{{10, 0, 0, 7}, 1, "cam-1"}}, {browsed("Gym", "cam-1", 7, 1)}, NotFound{}},
    {"blocked_for_another_camera_id", {}, {{{10, 0, 0, 7}, 1, "cam-2"}}, {browsed("Gym", "cam-1", 7, 1)},
     NetworkRoute{{10, 0, 0, 7}, 1}},
};

class Route : public testing::TestWithParam<RouteCase> {};

// The registry is local to the test and no other thread sees it, so its fields are set without
// taking its lock.
TEST_P(Route, CableFirstThenTheFirstUnblockedBrowseEntry) {
    const RouteCase& c = GetParam();
    PhoneRegistry registry;
    registry.cable_phones = c.cable;
    registry.blocked = c.blocked;
    EXPECT_EQ(find_phone_route(registry, c.list, "cam-1"), c.route);
}

INSTANTIATE_TEST_SUITE_P(Cases, Route, testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.label); });

// A blocked endpoint survives only if the list still shows the same address, port and camera id.
// Here "b" moved to port 9 and "c" now carries id "x", so only "a" and "d" remain.
TEST(KeepPresentEndpoints, KeepsInOrderOnlyWhatTheListStillShowsForTheSameId) {
    const std::vector<BlockedEndpoint> blocked = {{{10, 0, 0, 1}, 1, "a"},
                                                  {{10, 0, 0, 2}, 2, "b"},
                                                  {{10, 0, 0, 3}, 3, "c"},
                                                  {{10, 0, 0, 4}, 4, "d"}};
    const std::vector<BrowsedCamera> list = {
        browsed("D", "d", 4, 4),  // same
        browsed("B", "b", 2, 9),  // moved to another port
        browsed("C", "x", 3, 3),  // now another camera id
        browsed("A", "a", 1, 1),  // same
    };
    auto kept = blocked;
    keep_present_endpoints(kept, list);
    // The kept entries stay in blocked's order (a, then d), although the list shows D before A.
    EXPECT_EQ(kept, (std::vector<BlockedEndpoint>{blocked[0], blocked[3]}));
    // An empty browse list removes every blocked endpoint.
    keep_present_endpoints(kept, {});
    EXPECT_TRUE(kept.empty());
}

// Each test gets its own DirectState browsing the simulated DNS-SD network.
class DirectPhones : public corvantine::test::DnsSdTest {
protected:
    void TearDown() override {
        // The state is shut down before the base TearDown runs, so its browsing ends while the
        // simulated network still exists.
        shutdown_direct(*state_);
        DnsSdTest::TearDown();
    }
    // Writes under the registry's lock, the same lock the tests take before reading or changing
    // the registry.
    void record_cable(std::uint64_t device, CablePhone phone) {
        const std::lock_guard hold(state_->registry->lock);
        state_->registry->cable_phones[device] = std::move(phone);
    }
    PhoneRoute route(const char* id) {
        // The route is found on one snapshot that holds both the registry and the browse list.
        PhoneSnapshot snapshot = snapshot_phones(*state_);
        return find_phone_route(*snapshot.registry, snapshot.browsed, id);
    }
    bool lists(const std::vector<DirectPhone>& expected) {
        // Polls for up to 10s, because browse results arrive on the browser's own schedule.
        return eventually([&] { return list_direct_phones(*state_) == expected; }, 10s);
    }

    std::shared_ptr<DirectState> state_ = new_direct_state("host", kRegistryPluginId, std::nullopt);
};

// Names are compared ignoring case, and equal names fall back to the id: "gym" and "Gym" sort by
// id-a, then id-b, then id-c.
TEST_F(DirectPhones, SortedByNameIgnoringCaseThenById) {
    dns_sd::publish(camera_service(L"beta", {10, 0, 0, 1}, 14320, L"id-z"));
    dns_sd::publish(camera_service(L"Alpha", {10, 0, 0, 2}, 14320, L"id-y"));
    dns_sd::publish(camera_service(L"Gym", {10, 0, 0, 3}, 14320, L"id-b"));
    record_cable(1, {"Gym", "id-c"});
    record_cable(2, {"gym", "id-a"});
    // Not listed: a cable phone whose request named no camera.
    record_cable(3, {"", ""});
    // Only five phones are expected: the cable phone with empty fields is left out.
    EXPECT_TRUE(lists({{"id-y", "Alpha"}, {"id-z", "beta"}, {"id-a", "gym"}, {"id-b", "Gym"}, {"id-c", "Gym"}}))
        << testing::PrintToString(list_direct_phones(*state_));
}

TEST_F(DirectPhones, APhoneOnBothRoadsIsListedOnceWithItsCableNameAndRoutesByCable) {
    dns_sd::publish(camera_service(L"Gym", {10, 0, 0, 5}, 14320, L"cam-1"));
    ASSERT_TRUE(lists({{"cam-1", "Gym"}}));
    // Before any cable record exists, the phone is reached over the network.
    EXPECT_EQ(route("cam-1"), (PhoneRoute{NetworkRoute{{10, 0, 0, 5}, 14320}}));
    record_cable(8, {"Gym over USB", "cam-1"});
    // No wait is needed here, because record_cable has already written the registry by the time it
    // returns.
    EXPECT_EQ(list_direct_phones(*state_), (std::vector<DirectPhone>{{"cam-1", "Gym over USB"}}));
    EXPECT_EQ(route("cam-1"), (PhoneRoute{CableRoute{8}}));
}

struct UnblockCase {
    const char* label;
    bool withdrawn;       // the entry leaves the list before it comes back
    std::uint16_t port;   // where it comes back
    friend void PrintTo(const UnblockCase& c, std::ostream* os) { *os << c.label; }
};

const UnblockCase kUnblocks[] = {
    {"moved_to_another_port", false, 14321},
    {"gone_and_back", true, 14320},
};

// The constructor replaces the default state with one whose browser refreshes every 200ms, so a
// republished entry is seen quickly.
class BlockedPhone : public DirectPhones, public testing::WithParamInterface<UnblockCase> {
protected:
    BlockedPhone() {
        // The browser resolves every instance again this often, and so sees a moved one.
        corvantine::protocol::BrowseTiming timing;
        timing.refresh = 200ms;
        state_ = new_direct_state("host", kRegistryPluginId, std::nullopt, timing);
    }
};

// Blocks the only endpoint for "cam-1", then checks that an unchanged re-announcement keeps it
// hidden, and that a port change or a withdraw-and-return unblocks it.
TEST_P(BlockedPhone, IsSkippedUntilItsBrowseEntryChanges) {
    const UnblockCase& c = GetParam();
    const std::wstring label = L"Gym";
    dns_sd::publish(camera_service(label, {10, 0, 0, 5}, 14320, L"cam-1"));
    ASSERT_TRUE(lists({{"cam-1", "Gym"}}));
    {
        const std::lock_guard hold(state_->registry->lock);
        state_->registry->blocked.push_back({{10, 0, 0, 5}, 14320, "cam-1"});
    }
    EXPECT_EQ(route("cam-1"), PhoneRoute{NotFound{}});
    // A blocked phone is missing from the list as well as from routing.
    EXPECT_TRUE(list_direct_phones(*state_).empty());
    // Announced again unchanged, it stays blocked.
    dns_sd::announce_again(label + L"." + corvantine::test::kCameraTypeName);
    dns_sd::wait_idle();
    EXPECT_EQ(route("cam-1"), PhoneRoute{NotFound{}});
    EXPECT_TRUE(list_direct_phones(*state_).empty());
    if (c.withdrawn) {
        dns_sd::withdraw(label + L"." + corvantine::test::kCameraTypeName);
        // Waits until the withdrawn entry is gone and the block on it has been dropped from the
        // registry.
        ASSERT_TRUE(eventually([&] { return route("cam-1") == PhoneRoute{NotFound{}} && [&] {
            const std::lock_guard hold(state_->registry->lock);
            return state_->registry->blocked.empty();
        }(); }));
    }
    dns_sd::publish(camera_service(label, {10, 0, 0, 5}, c.port, L"cam-1"));
    ASSERT_TRUE(lists({{"cam-1", "Gym"}}));
    // The phone is routed again at the port it returned on, which is 14321 in the
    // moved_to_another_port case.
    EXPECT_EQ(route("cam-1"), (PhoneRoute{NetworkRoute{{10, 0, 0, 5}, c.port}}));
    const std::lock_guard hold(state_->registry->lock);
    EXPECT_TRUE(state_->registry->blocked.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedPhone, testing::ValuesIn(kUnblocks),
                         [](const auto& info) { return std::string(info.param.label); });

// Nothing is published and there is no cable device. The first call waits at least 500ms and
// starts no "corvantine-cabl" thread; a later call returns without the wait.
TEST_F(DirectPhones, WithTheCableOffTheFirstCallersWaitHalfASecondAndLaterOnesNot) {
    const auto first = Clock::now();
    start_cable_follower(*state_);
    const auto waited = Clock::now() - first;
    EXPECT_GE(waited, 500ms);
    EXPECT_EQ(corvantine::test::threads_named("corvantine-cabl"), 0u);
    {
        const std::lock_guard hold(state_->lock);
        ASSERT_TRUE(state_->follower_start.has_value());
        EXPECT_FALSE(state_->follower.has_value());
        // follower_start is recorded before the wait begins: at most first plus the time beyond
        // 500ms, with 1ms of slack.
        EXPECT_LE(*state_->follower_start, first + (waited - 500ms) + 1ms);
    }
    const auto second = Clock::now();
    start_cable_follower(*state_);
    EXPECT_LT(Clock::now() - second, 500ms);
}

// With a phone already published, start_cable_follower returns once it is found, so the list is
// checked at once rather than with lists().
TEST_F(DirectPhones, TheWaitEndsOnceAPhoneIsFound) {
    dns_sd::publish(camera_service(L"Gym", {10, 0, 0, 5}, 14320, L"cam-1"));
    start_cable_follower(*state_);
    EXPECT_EQ(list_direct_phones(*state_), (std::vector<DirectPhone>{{"cam-1", "Gym"}}));
}

TEST_F(DirectPhones, AfterShutdownNothingIsListedAndBrowsingHasStopped) {
    dns_sd::publish(camera_service(L"Gym", {10, 0, 0, 5}, 14320, L"cam-1"));
    ASSERT_TRUE(lists({{"cam-1", "Gym"}}));
    EXPECT_EQ(dns_sd::running_browses(), 1);
    shutdown_direct(*state_);
    EXPECT_EQ(dns_sd::running_browses(), 0);
    EXPECT_TRUE(list_direct_phones(*state_).empty());
    // After shutdown, starting the follower records no follower_start.
    start_cable_follower(*state_);
    const std::lock_guard hold(state_->lock);
    EXPECT_FALSE(state_->follower_start.has_value());
}

// The first DnsServiceBrowse call fails with ERROR_TIMEOUT.
TEST_F(DirectPhones, BrowsingThatCannotStartIsLoggedOnceAndListsNothing) {
    corvantine::test::ObsHost::get().clear_lines();
    fail_layer_call("DnsServiceBrowse", ERROR_TIMEOUT, 0, 0);
    dns_sd::publish(camera_service(L"Gym", {10, 0, 0, 5}, 14320, L"cam-1"));
    // Counts are taken from this point, so the difference below is the calls made by the two
    // listings.
    const unsigned browses = layer_call_count("DnsServiceBrowse");
    EXPECT_TRUE(list_direct_phones(*state_).empty());
    EXPECT_TRUE(list_direct_phones(*state_).empty());
    // Listing twice after the failure makes exactly one browse attempt in all.
    EXPECT_EQ(layer_call_count("DnsServiceBrowse") - browses, 1u);
    const auto lines = corvantine::test::ObsHost::get().lines_containing("Bonjour");
    // The failure is logged once.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[corvantine-camera] Bonjour: phones on the network are not looked for: "))
        << lines[0];
}

}  // namespace
}  // namespace corvantine::plugin
