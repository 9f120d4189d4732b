// The computer's host name against the `hostname` command, and announcements
// on the simulated DNS-SD network, seen by the camera browser.

#include <gtest/gtest.h>

#include <corvantine_platform/calls.h>
#include <corvantine_platform/dns_sd.h>

#include <chrono>

#include "common/wide.h"
#include "protocol/announce/host_name.h"
#include "protocol/announce/service_announcement.h"
#include "protocol/browse/camera_browser.h"
#include "protocol/dns_sd_support.h"
#include "support/platform_calls.h"
#include "support/run_process.h"

namespace {

using corvantine::protocol::AnnounceRequest;
using corvantine::protocol::announce_service;
using corvantine::protocol::CameraBrowser;
using corvantine::protocol::dns_host_name;
using corvantine::protocol::host_name_or_empty;
using corvantine::protocol::IoErrorKind;
using corvantine::protocol::strip_service_suffix;
using corvantine::test::eventually;
using corvantine::test::kCameraType;
namespace dns_sd = corvantine_platform::dns_sd;
using Clock = std::chrono::steady_clock;
using corvantine::test::fail_layer_call;

// The first label of what the `hostname` command prints.
std::string hostname_command() {
    const auto result = corvantine::test::run_process({"/usr/bin/hostname"});
    EXPECT_EQ(result.exit_code, 0);
    std::string name = result.output;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name.substr(0, name.find('.'));
}

TEST(HostName, IsWhatTheHostnameCommandPrints) {
    const std::string expected = hostname_command();
    ASSERT_FALSE(expected.empty());
    const auto name = dns_host_name();
    ASSERT_TRUE(name) << name.error().text;
    EXPECT_EQ(*name, expected);
    EXPECT_EQ(host_name_or_empty(), expected);
}

TEST(HostName, FailureIsTheSystemsErrorOrTheEmptyText) {
    fail_layer_call("GetComputerNameExW", HRESULT_FROM_WIN32(ERROR_MORE_DATA), 0, 2);
    const auto name = dns_host_name();
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().text, "More data is available. (os error 234)");
    EXPECT_EQ(host_name_or_empty(), "");
    corvantine_platform::clear_call_failures();
}

TEST(StripServiceSuffix, CutsOnlyAnExactSuffix) {
    const struct {
        const char* full;
        const char* suffix;
        std::optional<std::string> expected;
    } cases[] = {
        {"Cam._corvantine-camera._tcp.local", "._corvantine-camera._tcp.local", "Cam"},
        {"Cam._CORVANTINE-camera._tcp.local", "._corvantine-camera._tcp.local", std::nullopt},
        {"._corvantine-camera._tcp.local", "._corvantine-camera._tcp.local", ""},
        {"camera._tcp.local", "._corvantine-camera._tcp.local", std::nullopt},
        {"Cam (2)._x._tcp.local", "._x._tcp.local", "Cam (2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_service_suffix(c.full, c.suffix), c.expected) << c.full;
}

class Announce : public corvantine::test::DnsSdTest {
protected:
    AnnounceRequest camera_request(std::optional<std::string> label) {
        AnnounceRequest request;
        request.service_type = kCameraType;
        request.instance_label = std::move(label);
        request.txt_key = "id";
        request.txt_value = "cam-42";
        request.port = 14400;
        return request;
    }
};

TEST_F(Announce, IsSeenByTheBrowserAndWithdrawnWhenDropped) {
    const int instances = dns_sd::live_instances();
    auto browser = CameraBrowser::start(kCameraType);
    ASSERT_TRUE(browser);
    std::optional<corvantine::protocol::ServiceAnnouncement> kept;
    {
        auto announced = announce_service(camera_request("Booth Cam. 1"));
        ASSERT_TRUE(announced) << announced.error().text;
        EXPECT_EQ(announced->second, "Booth Cam. 1");
        kept.emplace(std::move(announced->first));
    }
    ASSERT_TRUE(eventually([&] { return browser->cameras().size() == 1; }));
    const auto camera = browser->cameras().front();
    EXPECT_EQ(camera.instance_name, "Booth Cam. 1");
    EXPECT_EQ(camera.camera_id, "cam-42");
    EXPECT_EQ(camera.port, 14400);
    EXPECT_EQ(camera.ipv4, dns_sd::host_address());

    const int deregistered = dns_sd::deregister_calls();
    kept.reset();
    EXPECT_EQ(dns_sd::deregister_calls(), deregistered + 1);
    EXPECT_TRUE(eventually([&] { return browser->cameras().empty(); }));
    EXPECT_TRUE(dns_sd::wait_idle());
    EXPECT_EQ(dns_sd::live_instances(), instances) << "the instance and every completion's were freed";
}

TEST_F(Announce, RegistersTheHostNameAndOneTxtPairOrNone) {
    const std::string host = host_name_or_empty();
    ASSERT_FALSE(host.empty());
    AnnounceRequest plain = camera_request(std::nullopt);
    plain.txt_key.reset();
    auto without_txt = announce_service(plain);
    ASSERT_TRUE(without_txt) << without_txt.error().text;
    EXPECT_EQ(without_txt->second, host);
    auto with_txt = announce_service(camera_request("Labelled"));
    ASSERT_TRUE(with_txt);

    const auto services = dns_sd::services();
    ASSERT_EQ(services.size(), 2u);
    const std::wstring type = L"._corvantine-camera._tcp.local";
    EXPECT_EQ(services[0].instance, corvantine::to_wide(host) + type);
    EXPECT_EQ(services[0].host, corvantine::to_wide(host) + L".local");
    EXPECT_EQ(services[0].port, 14400);
    EXPECT_TRUE(services[0].txt.empty());
    EXPECT_EQ(services[1].instance, L"Labelled" + type);
    EXPECT_EQ(services[1].host, corvantine::to_wide(host) + L".local");
    EXPECT_EQ(services[1].txt, (std::vector<std::pair<std::wstring, std::wstring>>{{L"id", L"cam-42"}}));
}

TEST_F(Announce, WithoutWaitingReturnsTheAskedLabelWhateverWindowsDoesLater) {
    dns_sd::script_next_registration({0, L"Cam (2)._corvantine-camera._tcp.local", false, std::chrono::milliseconds(200)});
    auto renamed = announce_service(camera_request("Cam"));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->second, "Cam");
    dns_sd::script_next_registration({1460, std::nullopt, false, std::chrono::milliseconds(200)});
    auto failed_later = announce_service(camera_request("Other"));
    ASSERT_TRUE(failed_later);
    EXPECT_EQ(failed_later->second, "Other");
    EXPECT_TRUE(dns_sd::wait_idle());
}

TEST_F(Announce, WaitingReturnsTheNameWindowsReports) {
    struct Case {
        const char* what;
        std::optional<std::wstring> reported;
        std::string expected;
    };
    const std::string host = host_name_or_empty();
    const Case cases[] = {
        {"own name", std::nullopt, "Cam"},
        {"renamed", L"Cam (2)._corvantine-camera._tcp.local", "Cam (2)"},
        {"suffix in other case", L"Cam._Corvantine-Camera._TCP.local", host},
        {"another type", L"Cam._http._tcp.local", host},
    };
    for (const Case& c : cases) {
        dns_sd::script_next_registration({0, c.reported, false, std::chrono::milliseconds(50)});
        AnnounceRequest request = camera_request("Cam");
        request.wait = true;
        auto announced = announce_service(request);
        ASSERT_TRUE(announced) << c.what << ": " << announced.error().text;
        EXPECT_EQ(announced->second, c.expected) << c.what;
    }
}

TEST_F(Announce, RefusalsAreErrorsAndLeaveNothingRegistered) {
    struct Case {
        const char* what;
        const char* call;
        HRESULT result;
        std::optional<dns_sd::RegisterScript> script;
        std::string text;
    };
    const Case cases[] = {
        {"no instance", "DnsServiceConstructInstance", E_OUTOFMEMORY, std::nullopt,
         "Windows could not describe the announcement"},
        {"register refused", "DnsServiceRegister", 87, std::nullopt,
         "Windows did not take the announcement (error 87)"},
        {"completion failed", nullptr, 0, dns_sd::RegisterScript{9005, std::nullopt, false, {}},
         "Windows did not announce it (error 9005)"},
        {"host name unreadable", "GetComputerNameExW", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), std::nullopt,
         "Access is denied. (os error 5)"},
    };
    const int instances = dns_sd::live_instances();
    for (const Case& c : cases) {
        if (c.call) fail_layer_call(c.call, c.result, 0, 1);
        if (c.script) dns_sd::script_next_registration(*c.script);
        AnnounceRequest request = camera_request("Cam");
        request.wait = true;
        const int deregistered = dns_sd::deregister_calls();
        auto announced = announce_service(request);
        ASSERT_FALSE(announced) << c.what;
        EXPECT_EQ(announced.error().text, c.text) << c.what;
        EXPECT_EQ(announced.error().kind, IoErrorKind::Other) << c.what;
        EXPECT_TRUE(dns_sd::services().empty()) << c.what;
        EXPECT_EQ(dns_sd::deregister_calls(), deregistered + (c.script ? 1 : 0)) << c.what;
        corvantine_platform::clear_call_failures();
    }
    EXPECT_TRUE(dns_sd::wait_idle());
    EXPECT_EQ(dns_sd::live_instances(), instances);
}

TEST_F(Announce, WaitsTenSecondsForAnAnswerThenWithdraws) {
    dns_sd::script_next_registration({0, std::nullopt, true, {}});
    AnnounceRequest request = camera_request("Silent");
    request.wait = true;
    const int deregistered = dns_sd::deregister_calls();
    const auto started = Clock::now();
    auto announced = announce_service(request);
    const auto waited = Clock::now() - started;
    ASSERT_FALSE(announced);
    EXPECT_EQ(announced.error().text, "Windows did not answer");
    EXPECT_EQ(announced.error().kind, IoErrorKind::TimedOut);
    EXPECT_GE(waited, std::chrono::milliseconds(9950));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(dns_sd::deregister_calls(), deregistered + 1);
    EXPECT_TRUE(dns_sd::services().empty());
}

TEST_F(Announce, CompletionsAfterADropOrAGivenUpWaitFindTheirContext) {
    const int instances = dns_sd::live_instances();
    // The completion comes after the announcement is gone, then the withdrawal's.
    dns_sd::script_next_registration({0, std::nullopt, false, std::chrono::milliseconds(300)});
    {
        auto announced = announce_service(camera_request("Brief"));
        ASSERT_TRUE(announced);
    }
    // A wait that gave up: its completion comes later still.
    dns_sd::script_next_registration({0, std::nullopt, false, std::chrono::milliseconds(10300)});
    AnnounceRequest request = camera_request("Slow");
    request.wait = true;
    auto slow = announce_service(request);
    ASSERT_FALSE(slow);
    const int callbacks = dns_sd::callbacks_made();
    ASSERT_TRUE(dns_sd::wait_idle(std::chrono::seconds(20)));
    EXPECT_GE(dns_sd::callbacks_made(), callbacks + 1) << "the late completion came and was dropped";
    EXPECT_EQ(dns_sd::live_instances(), instances) << "each context went with its last completion";
}

}  // namespace
