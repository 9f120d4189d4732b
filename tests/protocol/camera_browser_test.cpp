// The camera browser against the simulated DNS-SD network: what it publishes,
// how it follows records, resolves and browses that end, and how it stops.

#include <gtest/gtest.h>

#include <corvantine_platform/calls.h>
#include <corvantine_platform/dns_sd.h>
#include <corvantine_platform/threads.h>

#include <algorithm>
#include <chrono>

#include "protocol/browse/camera_browser.h"
#include "protocol/dns_sd_support.h"
#include "support/platform_calls.h"

namespace {

using corvantine::protocol::BrowsedCamera;
using corvantine::protocol::BrowseTiming;
using corvantine::protocol::CameraBrowser;
using corvantine::test::camera_service;
using corvantine::test::eventually;
using corvantine::test::kCameraType;
using corvantine::test::kCameraTypeName;
using corvantine::test::settled_cameras;
namespace dns_sd = corvantine_platform::dns_sd;
using Clock = std::chrono::steady_clock;
using corvantine::test::fail_layer_call;
using corvantine::test::layer_call_count;

CameraBrowser start_browser(BrowseTiming timing = {}) {
    auto browser = CameraBrowser::start(kCameraType, timing);
    EXPECT_TRUE(browser) << browser.error().text;
    return std::move(*browser);
}

std::wstring full(const std::wstring& label) { return label + L"." + kCameraTypeName; }

struct PublicationCase {
    const char* what;
    std::vector<dns_sd::Service> services;
    std::vector<BrowsedCamera> expected;
};

dns_sd::Service without_txt(dns_sd::Service service) {
    service.txt.clear();
    return service;
}
dns_sd::Service with_txt(dns_sd::Service service, std::vector<std::pair<std::wstring, std::wstring>> txt) {
    service.txt = std::move(txt);
    return service;
}
dns_sd::Service failing(dns_sd::Service service) {
    service.answer = dns_sd::ResolveAnswer::fails;
    return service;
}
dns_sd::Service without_ipv4(dns_sd::Service service) {
    service.ipv4.reset();
    return service;
}

class Publication : public corvantine::test::DnsSdTest, public ::testing::WithParamInterface<PublicationCase> {};

TEST_P(Publication, ListsOneCameraPerIdInNameOrder) {
    const PublicationCase& c = GetParam();
    for (const auto& service : c.services) dns_sd::publish(service);
    CameraBrowser browser = start_browser();
    EXPECT_EQ(settled_cameras(browser), c.expected) << c.what;
}

const std::vector<PublicationCase> kPublicationCases = {
    {"an ordinary address beats a link-local one",
     {camera_service(L"B", {169, 254, 3, 4}, 7000, L"cam1"), camera_service(L"C", {192, 168, 1, 20}, 7001, L"cam1")},
     {{"C", "cam1", {192, 168, 1, 20}, 7001}}},
    {"a link-local address beats a loopback one",
     {camera_service(L"A", {127, 0, 0, 1}, 7000, L"cam1"), camera_service(L"B", {169, 254, 9, 9}, 7001, L"cam1")},
     {{"B", "cam1", {169, 254, 9, 9}, 7001}}},
    {"169 alone is not link-local",
     {camera_service(L"Z", {169, 1, 2, 3}, 7000, L"cam1"), camera_service(L"A", {169, 254, 1, 1}, 7001, L"cam1")},
     {{"Z", "cam1", {169, 1, 2, 3}, 7000}}},
    {"loopback alone is published",
     {camera_service(L"Desk", {127, 0, 0, 1}, 14320, L"cam9")},
     {{"Desk", "cam9", {127, 0, 0, 1}, 14320}}},
    {"with both ordinary the smaller name wins",
     {camera_service(L"Phone B", {10, 0, 0, 1}, 1, L"cam1"), camera_service(L"Phone A", {10, 0, 0, 2}, 2, L"cam1")},
     {{"Phone A", "cam1", {10, 0, 0, 2}, 2}}},
    {"a name that is a prefix of another comes first",
     {camera_service(L"Cam1", {10, 0, 0, 1}, 1, L"x"), camera_service(L"Cam", {10, 0, 0, 2}, 2, L"x")},
     {{"Cam", "x", {10, 0, 0, 2}, 2}}},
    {"with equal names the smaller address wins, as a number",
     {camera_service(L"Cam", {10, 0, 0, 9}, 1, L"x"), camera_service(L"C\\097m", {9, 200, 0, 1}, 2, L"x")},
     {{"Cam", "x", {9, 200, 0, 1}, 2}}},
    {"distinct ids are listed by name as bytes",
     {camera_service(L"\\195\\169cran", {10, 0, 0, 1}, 1, L"e"), camera_service(L"zulu", {10, 0, 0, 2}, 2, L"z"),
      camera_service(L"Zoom", {10, 0, 0, 3}, 3, L"Z"), camera_service(L"apple", {127, 0, 0, 1}, 4, L"a")},
     {{"Zoom", "Z", {10, 0, 0, 3}, 3}, {"apple", "a", {127, 0, 0, 1}, 4}, {"zulu", "z", {10, 0, 0, 2}, 2},
      {"\xc3\xa9" "cran", "e", {10, 0, 0, 1}, 1}}},
    {"the class comes before the name",
     {camera_service(L"A", {169, 254, 0, 1}, 1, L"x"), camera_service(L"Z", {172, 16, 0, 1}, 2, L"x")},
     {{"Z", "x", {172, 16, 0, 1}, 2}}},
    {"without a TXT id, with an empty one, or with no TXT at all, nothing",
     {with_txt(camera_service(L"A", {10, 0, 0, 1}, 1, L""), {{L"name", L"x"}}),
      camera_service(L"B", {10, 0, 0, 2}, 2, L""), without_txt(camera_service(L"C", {10, 0, 0, 3}, 3, L"c"))},
     {}},
    {"the key is read in any case, the first one counts",
     {with_txt(camera_service(L"A", {10, 0, 0, 1}, 1, L""), {{L"ID", L"upper"}, {L"id", L"lower"}}),
      with_txt(camera_service(L"B", {10, 0, 0, 2}, 2, L""), {{L"Id", L"mixed"}}),
      with_txt(camera_service(L"C", {10, 0, 0, 3}, 3, L""), {{L"ids", L"no"}, {L"i", L"no"}})},
     {{"A", "upper", {10, 0, 0, 1}, 1}, {"B", "mixed", {10, 0, 0, 2}, 2}}},
    {"a failed resolve, or one without an IPv4 address, is not published",
     {failing(camera_service(L"Lost", {10, 0, 0, 1}, 1, L"a")),
      without_ipv4(camera_service(L"Six", {10, 0, 0, 2}, 2, L"b")), camera_service(L"Kept", {10, 0, 0, 3}, 3, L"c")},
     {{"Kept", "c", {10, 0, 0, 3}, 3}}},
    {"a duplicate that fails leaves the other one",
     {failing(camera_service(L"A", {10, 0, 0, 1}, 1, L"x")), camera_service(L"B", {169, 254, 0, 2}, 2, L"x")},
     {{"B", "x", {169, 254, 0, 2}, 2}}},
    {"names of another type, escapes above 255 and empty labels are ignored",
     {[] {
          dns_sd::Service other = camera_service(L"X", {10, 0, 0, 1}, 1, L"o");
          other.instance = L"X._corvantine-camera._udp.local";
          return other;
      }(),
      camera_service(L"Bad\\256", {10, 0, 0, 2}, 2, L"b"),
      camera_service(L"Spaced\\032name\\.v2", {10, 0, 0, 3}, 3, L"s")},
     {{"Spaced name.v2", "s", {10, 0, 0, 3}, 3}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Publication, ::testing::ValuesIn(kPublicationCases),
                         [](const auto& info) { return corvantine::test::case_name(info.param.what); });

class Browser : public corvantine::test::DnsSdTest {};

TEST_F(Browser, FollowsRecordsAsServicesComeAndGo) {
    const int instances = dns_sd::live_instances();
    CameraBrowser browser = start_browser();
    EXPECT_TRUE(browser.cameras().empty());
    dns_sd::publish(camera_service(L"One", {10, 0, 0, 1}, 1, L"one"));
    dns_sd::publish(camera_service(L"Two", {10, 0, 0, 2}, 2, L"two"));
    EXPECT_EQ(settled_cameras(browser).size(), 2u);

    // A record with TTL 0 removes the camera at once, with no resolve.
    const auto resolves = dns_sd::resolve_queries().size();
    dns_sd::withdraw(full(L"One"));
    EXPECT_EQ(settled_cameras(browser), (std::vector<BrowsedCamera>{{"Two", "two", {10, 0, 0, 2}, 2}}));

    // A repeated announcement of a resolved instance asks nothing again.
    dns_sd::announce_again(full(L"Two"));
    settled_cameras(browser);
    const auto queries = dns_sd::resolve_queries();
    EXPECT_EQ(std::count(queries.begin() + static_cast<long>(resolves), queries.end(), full(L"Two")), 0);
    // The browse callback frees the repeated announcement's list on its own thread,
    // which may still be inside it when the cameras have settled.
    EXPECT_TRUE(eventually([] { return dns_sd::live_record_lists() == 0; })) << "every record list was freed";
    EXPECT_EQ(dns_sd::live_instances(), instances) << "every resolved instance was freed";
}

TEST_F(Browser, RecordWithTtlZeroCancelsThePendingResolve) {
    dns_sd::Service slow = camera_service(L"Slow", {10, 0, 0, 1}, 1, L"slow");
    slow.answer = dns_sd::ResolveAnswer::on_cancel;
    dns_sd::publish(slow);
    CameraBrowser browser = start_browser();
    ASSERT_TRUE(eventually([] { return dns_sd::pending_resolves() == 1; }));
    const unsigned cancels = layer_call_count("DnsServiceResolveCancel");
    dns_sd::withdraw(slow.instance);
    EXPECT_TRUE(eventually([] { return dns_sd::pending_resolves() == 0; })) << "cancelled and answered";
    EXPECT_EQ(layer_call_count("DnsServiceResolveCancel"), cancels + 1);
    EXPECT_TRUE(settled_cameras(browser).empty());
}

TEST_F(Browser, LateResolveIsPublishedWhenItComes) {
    dns_sd::Service late = camera_service(L"Late", {10, 0, 0, 1}, 1, L"late");
    late.delay = std::chrono::milliseconds(300);
    dns_sd::publish(late);
    CameraBrowser browser = start_browser();
    EXPECT_TRUE(eventually([&] { return browser.cameras().size() == 1; }));
}

TEST_F(Browser, RefreshKeepsAnUnansweredResolveAndResolvesEveryOtherInstanceAgain) {
    dns_sd::Service hung = camera_service(L"Hung", {10, 0, 0, 1}, 1, L"hung");
    hung.answer = dns_sd::ResolveAnswer::held;
    dns_sd::publish(hung);
    dns_sd::publish(camera_service(L"Fine", {10, 0, 0, 2}, 2, L"fine"));
    CameraBrowser browser = start_browser({std::chrono::milliseconds(1500), std::chrono::seconds(2),
                                           std::chrono::seconds(2)});
    EXPECT_EQ(settled_cameras(browser).size(), 1u);
    // Counted after the settle: a refresh may resolve its marker just before the
    // marker goes, and that resolve is rightly cancelled.
    const unsigned cancels = layer_call_count("DnsServiceResolveCancel");

    // Every refresh resolves every answered instance again.
    const auto count = [](const std::wstring& instance) {
        const auto queries = dns_sd::resolve_queries();
        return std::count(queries.begin(), queries.end(), instance);
    };
    const auto before = count(full(L"Fine"));
    EXPECT_TRUE(eventually([&] { return count(full(L"Fine")) >= before + 2; }));
    // The unanswered one is neither asked again nor cancelled: its answer is awaited.
    EXPECT_EQ(count(hung.instance), 1);
    EXPECT_EQ(layer_call_count("DnsServiceResolveCancel"), cancels);

    dns_sd::release_held_resolves(hung.instance);
    EXPECT_TRUE(eventually([&] {
        const auto cameras = browser.cameras();
        return std::any_of(cameras.begin(), cameras.end(), [](const auto& c) { return c.camera_id == "hung"; });
    })) << "the answer is taken when it comes";
}

// A phone that answers more slowly than the refresh comes round is still listed.
TEST_F(Browser, ResolveSlowerThanTheRefreshIsPublishedWhenItsAnswerComes) {
    dns_sd::Service slow = camera_service(L"Slow", {10, 0, 0, 1}, 1, L"slow");
    slow.delay = std::chrono::milliseconds(800);
    dns_sd::publish(slow);
    const unsigned cancels = layer_call_count("DnsServiceResolveCancel");
    CameraBrowser browser = start_browser({std::chrono::milliseconds(500), std::chrono::seconds(2),
                                           std::chrono::seconds(2)});
    EXPECT_TRUE(eventually([&] { return browser.cameras().size() == 1; }));
    EXPECT_EQ(layer_call_count("DnsServiceResolveCancel"), cancels);
}

TEST_F(Browser, ResolveUnansweredForAWholePeriodIsUnpublished) {
    dns_sd::Service phone = camera_service(L"Phone", {10, 0, 0, 1}, 1, L"p");
    dns_sd::publish(phone);
    CameraBrowser browser = start_browser({std::chrono::milliseconds(1000), std::chrono::seconds(2),
                                           std::chrono::seconds(2)});
    ASSERT_EQ(settled_cameras(browser).size(), 1u);
    phone.answer = dns_sd::ResolveAnswer::held;
    dns_sd::publish(phone);
    EXPECT_TRUE(eventually([&] { return browser.cameras().empty(); }));
    dns_sd::release_held_resolves();
    phone.answer = dns_sd::ResolveAnswer::at_once;
    dns_sd::publish(phone);
    EXPECT_TRUE(eventually([&] { return browser.cameras().size() == 1; }));
}

TEST_F(Browser, EndedBrowseEmptiesTheListAndIsRetriedEvery2s) {
    dns_sd::publish(camera_service(L"Cam", {10, 0, 0, 1}, 1, L"cam"));
    CameraBrowser browser = start_browser();
    ASSERT_EQ(settled_cameras(browser).size(), 1u);
    const unsigned browses = layer_call_count("DnsServiceBrowse");
    fail_layer_call("DnsServiceBrowse", ERROR_TIMEOUT, 0, 1);
    const auto ended = Clock::now();
    dns_sd::end_browses(ERROR_TIMEOUT);
    EXPECT_TRUE(eventually([&] { return browser.cameras().empty(); }));
    ASSERT_TRUE(eventually([&] { return dns_sd::running_browses() == 1; }))
        << "a refused browse is tried again";
    const auto back = Clock::now() - ended;
    EXPECT_EQ(layer_call_count("DnsServiceBrowse"), browses + 2);
    EXPECT_GE(back, std::chrono::milliseconds(3900)) << "two waits of 2 s";
    EXPECT_TRUE(eventually([&] { return browser.cameras().size() == 1; })) << "instances come back";
}

TEST_F(Browser, FirstBrowseRefusedIsTheStartError) {
    fail_layer_call("DnsServiceBrowse", 1460, 0, 1);
    auto browser = CameraBrowser::start(kCameraType);
    ASSERT_FALSE(browser);
    EXPECT_EQ(browser.error().text, "Windows did not browse (error 1460)");
}

TEST_F(Browser, RefusedResolveIsTriedAtTheNextRefresh) {
    const unsigned resolves = layer_call_count("DnsServiceResolve");
    fail_layer_call("DnsServiceResolve", 87, 0, 1);
    dns_sd::publish(camera_service(L"Cam", {10, 0, 0, 1}, 1, L"cam"));
    CameraBrowser browser = start_browser({std::chrono::milliseconds(800), std::chrono::seconds(2),
                                           std::chrono::seconds(2)});
    EXPECT_TRUE(eventually([&] { return browser.cameras().size() == 1; }));
    EXPECT_GE(layer_call_count("DnsServiceResolve"), resolves + 2);
}

// Windows makes DNS-SD callbacks on several pool threads at once: four
// announcements heard together, then their four answers made together.
TEST_F(Browser, HearsCallbacksMadeTogetherOnSeveralThreads) {
    CameraBrowser browser = start_browser();
    const int met = dns_sd::meetings_held();
    dns_sd::meet_callbacks(4, 2);
    std::vector<BrowsedCamera> expected;
    for (std::uint8_t i = 1; i <= 4; ++i) {
        const std::wstring label = L"Cam" + std::to_wstring(i);
        dns_sd::publish(camera_service(label, {10, 0, 0, i}, i, L"id" + std::to_wstring(i)));
        expected.push_back({"Cam" + std::to_string(i), "id" + std::to_string(i), {10, 0, 0, i}, i});
    }
    ASSERT_TRUE(eventually([&] { return dns_sd::meetings_held() == met + 2; })) << "the callbacks met";
    EXPECT_EQ(settled_cameras(browser), expected);
    EXPECT_TRUE(eventually([] { return dns_sd::live_record_lists() == 0; })) << "every record list was freed";
    browser.stop();
    EXPECT_EQ(dns_sd::running_browses(), 0);
    EXPECT_EQ(dns_sd::pending_resolves(), 0);
}

TEST_F(Browser, BrowsesOnItsOwnNamedThreadAndCallbacksComeOnAnother) {
    CameraBrowser browser = start_browser();
    const auto names = corvantine_platform::live_thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "camera-browse"), names.end());
    browser.stop();
    const auto after = corvantine_platform::live_thread_names();
    EXPECT_EQ(std::find(after.begin(), after.end(), "camera-browse"), after.end());
}

TEST_F(Browser, StopFreesEverythingWhenWindowsEndsTheRequests) {
    dns_sd::Service slow = camera_service(L"Slow", {10, 0, 0, 1}, 1, L"slow");
    slow.answer = dns_sd::ResolveAnswer::on_cancel;
    dns_sd::publish(slow);
    dns_sd::publish(camera_service(L"Cam", {10, 0, 0, 2}, 2, L"cam"));
    CameraBrowser browser = start_browser();
    ASSERT_EQ(settled_cameras(browser).size(), 1u);
    const auto pins = corvantine_platform::pinned_modules().size();
    const auto started = Clock::now();
    browser.stop();
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1900)) << "no wait for the grace";
    EXPECT_TRUE(browser.cameras().empty());
    EXPECT_EQ(dns_sd::running_browses(), 0);
    EXPECT_EQ(dns_sd::pending_resolves(), 0);
    EXPECT_EQ(corvantine_platform::pinned_modules().size(), pins) << "nothing pinned";
}

TEST_F(Browser, StopWithAHungResolveGivesUpAfter2sPinsTheModuleAndDropsTheLateCallback) {
    const int instances = dns_sd::live_instances();
    dns_sd::Service hung = camera_service(L"Hung", {10, 0, 0, 1}, 1, L"hung");
    hung.answer = dns_sd::ResolveAnswer::held;
    dns_sd::publish(hung);
    CameraBrowser browser = start_browser();
    ASSERT_TRUE(eventually([] { return dns_sd::pending_resolves() == 1; }));
    const auto pins = corvantine_platform::pinned_modules().size();
    const auto started = Clock::now();
    browser.stop();
    const auto took = Clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(1950));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(browser.cameras().empty());
    const auto pinned = corvantine_platform::pinned_modules();
    ASSERT_EQ(pinned.size(), pins + 1);
    // This program: protocol_tests, or its ThreadSanitizer build's protocol_tsan_tests.
    EXPECT_NE(pinned.back().find("protocol_"), std::string::npos) << pinned.back();

    // Windows answers after all: the callback reads the abandoned request and
    // finds no id to send to.
    const int callbacks = dns_sd::callbacks_made();
    dns_sd::release_held_resolves();
    ASSERT_TRUE(dns_sd::wait_idle());
    EXPECT_EQ(dns_sd::callbacks_made(), callbacks + 1);
    EXPECT_EQ(dns_sd::live_instances(), instances) << "the late instance was freed";
}

}  // namespace
