// The one list of tests that wine cannot pass where Windows would, each with
// the way wine differs. Under wine (and only there) each is reported as
// skipped with its reason; the Linux build and a real Windows run them all.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string_view>

namespace {

struct WineDifference {
    const char* test;  // "Suite.Name"; a '*' matches any run of characters
    const char* reason;
};

constexpr WineDifference kWineDifferences[] = {
    {"Socket.RefusedConnectionHasItsKindAndSystemText",
     "wine's text for 10061 is \"Connection refused.\", not Windows' sentence"},
    {"Socket.HubKeepAliveSettingsApply", "wine refuses TCP_KEEPALIVE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_MAXRT"},
    {"HubSocket.KeepAliveOptionsReadBack", "wine refuses TCP_KEEPALIVE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_MAXRT"},
    {"ConnectHub.HeadLimitSilenceAndHangUp",
     "wine's per-byte socket calls are too slow for the handshake's time budget over a long head"},
    {"ReadWsUpgradeRequest.RequestsGoodAndBad",
     "wine's per-byte socket calls are too slow for the handshake's time budget over a long head"},
    {"CreateTimingLog.OtherFailuresComeBackWithTheSystemText",
     "wine's text for error 3 is \"Path not found.\", not Windows' sentence"},
    {"AacPeerDecoding.ABadFrameFailsAndTheNextOneDecodes",
     "wine's AAC decoder transform drops a frame it cannot decode and gives no error for it"},
    {"ActivateTransform.ASuccessWithoutATransformIsAnError",
     "wine's FormatMessage has no text for these HRESULTs, so the code stands alone"},
};

bool matches(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= name.size(); ++skip) {
            if (matches(pattern.substr(1), name.substr(skip))) return true;
        }
        return false;
    }
    return !name.empty() && pattern.front() == name.front() && matches(pattern.substr(1), name.substr(1));
}

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WineSkips : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& info) override {
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        for (const WineDifference& difference : kWineDifferences) {
            if (*difference.test == '\0' || !matches(difference.test, name)) continue;
            std::printf("wine skip: %s: %s\n", name.c_str(), difference.reason);
            // Recorded before the test object exists, so neither it nor its body runs.
            GTEST_SKIP_(difference.reason);
        }
    }
};

const bool installed = [] {
    if (under_wine()) testing::UnitTest::GetInstance()->listeners().Append(new WineSkips);
    return true;
}();

}  // namespace
