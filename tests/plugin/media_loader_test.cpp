// Loading and starting Media Foundation, and leaving it again, against the
// platform layer's mfplat.dll and COM.

#include <gtest/gtest.h>

#include <objbase.h>

#include <corvantine_platform/calls.h>
#include <corvantine_platform/com.h>
#include <corvantine_platform/libraries.h>
#include <corvantine_platform/media_foundation.h>

#include <barrier>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "media_foundation_balance.h"
#include "plugin/media_loader/call_wrappers.h"
#include "common/com_ref.h"
#include "plugin/media_loader/mf_plat.h"
#include "support/platform_calls.h"

namespace {

using corvantine::ComRef;
using corvantine::plugin::MfStartupGuard;
namespace platform = corvantine_platform;
using corvantine::test::fail_layer_call;
using corvantine::test::layer_call_count;

// The calls of the start and shut-down sequences, in the order made.
std::vector<std::string> system_calls(const std::vector<std::string>& log) {
    std::vector<std::string> kept;
    for (const std::string& call : log) {
        if (call.find("::") == std::string::npos) kept.push_back(call);
    }
    return kept;
}

struct LoaderFailure {
    std::string name;
    std::function<void()> arrange;
    std::string text;
    unsigned startups;  // MFStartup calls expected
    unsigned frees;     // FreeLibrary calls expected
    friend void PrintTo(const LoaderFailure& c, std::ostream* os) { *os << c.name; }
};

class LoaderFailures : public corvantine::test::MediaFoundationUser,
                       public testing::WithParamInterface<LoaderFailure> {};

TEST_P(LoaderFailures, GiveTheirTextAndLeaveEverythingBalanced) {
    GetParam().arrange();
    const unsigned startups_before = layer_call_count("MFStartup");
    const unsigned shutdowns_before = layer_call_count("MFShutdown");
    const unsigned uninits_before = layer_call_count("CoUninitialize");
    const unsigned frees_before = layer_call_count("FreeLibrary");
    auto started = corvantine::plugin::start_media_foundation_on_thread();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), GetParam().text);
    EXPECT_EQ(layer_call_count("MFStartup") - startups_before, GetParam().startups);
    EXPECT_EQ(layer_call_count("MFShutdown"), shutdowns_before) << "Media Foundation never started";
    EXPECT_EQ(layer_call_count("FreeLibrary") - frees_before, GetParam().frees);
    EXPECT_EQ(layer_call_count("CoUninitialize") - uninits_before, GetParam().name == "COM refuses" ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderFailures,
    testing::Values(
        LoaderFailure{"no library", [] { platform::set_library_missing(L"mfplat.dll", true); },
                      "Windows has no Media Foundation (an N edition needs the Media Feature Pack): The specified "
                      "module could not be found. (0x8007007E)",
                      0, 0},
        LoaderFailure{"no MFStartup", [] { platform::set_export_missing(L"mfplat.dll", "MFStartup", true); },
                      "mfplat.dll has no MFStartup", 0, 1},
        LoaderFailure{"no MFShutdown", [] { platform::set_export_missing(L"mfplat.dll", "MFShutdown", true); },
                      "mfplat.dll has no MFShutdown", 0, 1},
        LoaderFailure{"no MFCreateMediaType",
                      [] { platform::set_export_missing(L"mfplat.dll", "MFCreateMediaType", true); },
                      "mfplat.dll has no MFCreateMediaType", 0, 1},
        LoaderFailure{"no MFCreateSample", [] { platform::set_export_missing(L"mfplat.dll", "MFCreateSample", true); },
                      "mfplat.dll has no MFCreateSample", 0, 1},
        LoaderFailure{"no MFCreateMemoryBuffer",
                      [] { platform::set_export_missing(L"mfplat.dll", "MFCreateMemoryBuffer", true); },
                      "mfplat.dll has no MFCreateMemoryBuffer", 0, 1},
        LoaderFailure{"MFStartup fails", [] { fail_layer_call("MFStartup", E_OUTOFMEMORY); },
                      "Media Foundation did not start: Not enough memory resources are available to complete this "
                      "operation. (0x8007000E)",
                      1, 1},
        LoaderFailure{"COM refuses", [] { fail_layer_call("CoInitializeEx", RPC_E_CHANGED_MODE); },
                      "COM did not start: Cannot change thread mode after it is set. (0x80010106)", 0, 0}),
    [](const testing::TestParamInfo<LoaderFailure>& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            if (c == ' ') c = '_';
        }
        return name;
    });

using MediaFoundationStart = corvantine::test::MediaFoundationUser;

TEST_F(MediaFoundationStart, StartsInOrderAndShutsDownInReverse) {
    platform::start_call_log();
    {
        auto guard = MfStartupGuard::start();
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_EQ(platform::com_entries_on_this_thread(), 1);
        EXPECT_EQ(platform::media_foundation_starts(), 1);
        EXPECT_EQ(platform::library_load_count(L"mfplat.dll"), 1);
        EXPECT_EQ(platform::last_load_flags_on_this_thread(), static_cast<unsigned long>(LOAD_LIBRARY_SEARCH_SYSTEM32))
            << "the system folder only";
        ComRef<IMFMediaType> type;
        ASSERT_EQ(guard->plat().create_media_type(type.put()), S_OK);
    }
    EXPECT_EQ(system_calls(platform::take_call_log()),
              (std::vector<std::string>{"CoInitializeEx", "LoadLibraryExW", "GetProcAddress", "GetProcAddress",
                                        "GetProcAddress", "GetProcAddress", "GetProcAddress", "MFStartup",
                                        "MFCreateMediaType", "MFShutdown", "FreeLibrary", "CoUninitialize"}));
}

TEST_F(MediaFoundationStart, AThreadAlreadyInComIsBalancedByItsOwnExit) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        auto guard = MfStartupGuard::start();
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_EQ(platform::com_entries_on_this_thread(), 2) << "S_FALSE is an entry too";
    }
    EXPECT_EQ(platform::com_entries_on_this_thread(), 1);
    CoUninitialize();
}

TEST_F(MediaFoundationStart, AFailingFreeLibraryDoesNotStopTheShutDown) {
    {
        auto guard = MfStartupGuard::start();
        ASSERT_TRUE(guard) << guard.error();
        fail_layer_call("FreeLibrary", HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    }
    EXPECT_EQ(platform::com_entries_on_this_thread(), 0);
    EXPECT_EQ(platform::media_foundation_starts(), 0);
    // The failed FreeLibrary kept its load; free it for the fixture's check.
    ASSERT_EQ(platform::library_load_count(L"mfplat.dll"), 1);
    const HMODULE kept = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    FreeLibrary(kept);
    FreeLibrary(kept);
}

TEST_F(MediaFoundationStart, ResolvesFurtherEntryPointsByName) {
    auto guard = MfStartupGuard::start();
    ASSERT_TRUE(guard) << guard.error();
    auto found = corvantine::plugin::resolve_mfplat_export(guard->plat(), "MFCreateAttributes");
    ASSERT_TRUE(found) << found.error();
    auto create = corvantine::plugin::entry_point_as<decltype(&MFCreateAttributes)>(*found);
    ComRef<IMFAttributes> attributes;
    EXPECT_EQ(create(attributes.put(), 1), S_OK);
    // The hardware encoder's entry points are mfplat.dll's own on Windows 10.
    for (const char* name : {"MFTEnum2", "MFCreateDXGIDeviceManager", "MFCreateDXGISurfaceBuffer",
                             "MFCreateTrackedSample"}) {
        EXPECT_TRUE(corvantine::plugin::resolve_mfplat_export(guard->plat(), name)) << name;
    }
    // The media session lives in mf.dll, not mfplat.dll.
    auto missing = corvantine::plugin::resolve_mfplat_export(guard->plat(), "MFCreateMediaSession");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "mfplat.dll has no MFCreateMediaSession");
}

TEST_F(MediaFoundationStart, FreeLibraryWrapperCarriesTheLastError) {
    int not_a_module = 0;
    auto freed = corvantine::plugin::free_library(reinterpret_cast<HMODULE>(&not_a_module));
    ASSERT_FALSE(freed);
    EXPECT_EQ(freed.error().code, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(freed.error().text, "The specified module could not be found. (0x8007007E)");
}

TEST_F(MediaFoundationStart, TwoUsersOnTwoThreadsAreIndependent) {
    std::barrier both_started(2), first_dropped(2), second_checked(2);
    int starts_seen_by_second = -1;
    HRESULT second_made = E_FAIL;
    std::thread first([&] {
        {
            auto guard = MfStartupGuard::start();
            EXPECT_TRUE(guard);
            both_started.arrive_and_wait();
        }
        EXPECT_EQ(platform::com_entries_on_this_thread(), 0);
        first_dropped.arrive_and_wait();
        second_checked.arrive_and_wait();
    });
    std::thread second([&] {
        auto guard = MfStartupGuard::start();
        EXPECT_TRUE(guard);
        both_started.arrive_and_wait();
        first_dropped.arrive_and_wait();
        // The first user's shut-down leaves this one running.
        starts_seen_by_second = platform::media_foundation_starts();
        EXPECT_EQ(platform::com_entries_on_this_thread(), 1);
        ComRef<IMFSample> sample;
        if (guard) second_made = guard->plat().create_sample(sample.put());
        second_checked.arrive_and_wait();
    });
    first.join();
    second.join();
    EXPECT_EQ(starts_seen_by_second, 1);
    EXPECT_EQ(second_made, S_OK);
}

}  // namespace
