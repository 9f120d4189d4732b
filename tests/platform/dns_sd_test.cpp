// The DNS-SD stand-in keeps Windows' contract: start calls answer
// DNS_REQUEST_PENDING, callbacks come on another thread, a cancel ends a
// request with ERROR_CANCELLED, record lists and instances are the caller's
// to free, and a registration is visible to a browse.

#include <gtest/gtest.h>
#include <windows.h>
#include <windns.h>

#include <corvantine_platform/calls.h>
#include <corvantine_platform/dns_sd.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/platform_calls.h"

namespace {

namespace dns_sd = corvantine_platform::dns_sd;
using corvantine::test::fail_layer_call;

// What the callbacks saw, for the test thread to wait on.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    struct Call {
        DWORD status;
        DWORD thread;
        std::vector<WORD> types;
        std::vector<std::wstring> ptr_targets;
        std::vector<DWORD> ptr_ttls;
        std::optional<std::wstring> instance;
        std::optional<std::array<std::uint8_t, 4>> ipv4;
        WORD port = 0;
        std::vector<std::pair<std::wstring, std::wstring>> txt;
    };
    std::vector<Call> calls;

    bool wait_for(std::size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(20), [&] { return calls.size() >= count; });
    }
    void add(Call call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(std::move(call));
        changed.notify_all();
    }
};

void WINAPI browse_callback(DWORD status, PVOID context, PDNS_RECORD records) {
    Seen::Call call{status, GetCurrentThreadId(), {}, {}, {}, std::nullopt, std::nullopt, 0, {}};
    for (PDNS_RECORD r = records; r != nullptr; r = r->pNext) {
        call.types.push_back(r->wType);
        if (r->wType == DNS_TYPE_PTR) {
            call.ptr_targets.emplace_back(r->Data.PTR.pNameHost);
            call.ptr_ttls.push_back(r->dwTtl);
        }
    }
    if (records) DnsFree(records, DnsFreeRecordList);
    static_cast<Seen*>(context)->add(std::move(call));
}

void WINAPI instance_callback(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    Seen::Call call{status, GetCurrentThreadId(), {}, {}, {}, std::nullopt, std::nullopt, 0, {}};
    if (instance) {
        call.instance = instance->pszInstanceName;
        if (instance->ip4Address) {
            std::array<std::uint8_t, 4> octets;
            std::memcpy(octets.data(), instance->ip4Address, 4);
            call.ipv4 = octets;
        }
        call.port = instance->wPort;
        for (DWORD i = 0; i < instance->dwPropertyCount; ++i) call.txt.emplace_back(instance->keys[i], instance->values[i]);
        DnsServiceFreeInstance(instance);
    }
    static_cast<Seen*>(context)->add(std::move(call));
}

dns_sd::Service phone(const std::wstring& label) {
    dns_sd::Service s;
    s.instance = label + L"._corvantine-camera._tcp.local";
    s.ipv4 = std::array<std::uint8_t, 4>{192, 168, 7, 9};
    s.port = 14320;
    s.txt = {{L"id", L"cam-1"}};
    return s;
}

class DnsSd : public ::testing::Test {
protected:
    void SetUp() override { dns_sd::reset(); }
    void TearDown() override {
        dns_sd::release_held_resolves();
        dns_sd::wait_idle();
        dns_sd::reset();
        corvantine_platform::clear_call_failures();
    }

    Seen seen;
    DNS_SERVICE_BROWSE_REQUEST browse_request(const wchar_t* name) {
        DNS_SERVICE_BROWSE_REQUEST r{};
        r.Version = DNS_QUERY_REQUEST_VERSION1;
        r.QueryName = name;
        r.pBrowseCallback = browse_callback;
        r.pQueryContext = &seen;
        return r;
    }
    DNS_SERVICE_RESOLVE_REQUEST resolve_request(std::wstring& name) {
        DNS_SERVICE_RESOLVE_REQUEST r{};
        r.Version = DNS_QUERY_REQUEST_VERSION1;
        r.QueryName = name.data();
        r.pResolveCompletionCallback = instance_callback;
        r.pQueryContext = &seen;
        return r;
    }
};

TEST_F(DnsSd, BrowseHearsServicesComeAndGoOnAnotherThread) {
    dns_sd::publish(phone(L"A"));
    dns_sd::Service other = phone(L"B");
    other.instance = L"B._http._tcp.local";
    dns_sd::publish(other);
    auto request = browse_request(L"_Corvantine-Camera._tcp.local");
    DNS_SERVICE_CANCEL cancel{};
    ASSERT_EQ(DnsServiceBrowse(&request, &cancel), DNS_REQUEST_PENDING);
    ASSERT_TRUE(seen.wait_for(1));
    dns_sd::withdraw(L"a._corvantine-camera._tcp.local");
    ASSERT_TRUE(seen.wait_for(2));
    ASSERT_EQ(DnsServiceBrowseCancel(&cancel), ERROR_SUCCESS);
    ASSERT_TRUE(seen.wait_for(3));
    ASSERT_TRUE(dns_sd::wait_idle());
    std::lock_guard<std::mutex> hold(seen.lock);
    ASSERT_EQ(seen.calls.size(), 3u) << "the other type is not heard";
    const auto& heard = seen.calls[0];
    EXPECT_EQ(heard.status, 0u);
    EXPECT_NE(heard.thread, GetCurrentThreadId());
    EXPECT_EQ(heard.types, (std::vector<WORD>{DNS_TYPE_PTR, DNS_TYPE_SRV, DNS_TYPE_TEXT, DNS_TYPE_A}));
    EXPECT_EQ(heard.ptr_targets, std::vector<std::wstring>{L"A._corvantine-camera._tcp.local"});
    EXPECT_NE(heard.ptr_ttls.front(), 0u);
    EXPECT_EQ(seen.calls[1].ptr_ttls, std::vector<DWORD>{0}) << "a goodbye";
    EXPECT_EQ(seen.calls[2].status, static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_TRUE(seen.calls[2].types.empty());
    EXPECT_EQ(dns_sd::running_browses(), 0);
    EXPECT_EQ(dns_sd::live_record_lists(), 0);
    EXPECT_EQ(DnsServiceBrowseCancel(&cancel), ERROR_INVALID_PARAMETER) << "over";
}

// A browse's callbacks run on several pool threads at once; its cancel comes
// alone, after every one of them has returned.
TEST_F(DnsSd, CallbacksMeetOnSeveralThreadsAndTheCancelComesLast) {
    for (const wchar_t* label : {L"A", L"B", L"C"}) dns_sd::publish(phone(label));
    const int met = dns_sd::meetings_held();
    dns_sd::meet_callbacks(3);
    auto request = browse_request(L"_corvantine-camera._tcp.local");
    DNS_SERVICE_CANCEL cancel{};
    ASSERT_EQ(DnsServiceBrowse(&request, &cancel), DNS_REQUEST_PENDING);
    ASSERT_EQ(DnsServiceBrowseCancel(&cancel), ERROR_SUCCESS);
    ASSERT_TRUE(seen.wait_for(4));
    ASSERT_TRUE(dns_sd::wait_idle());
    EXPECT_EQ(dns_sd::meetings_held(), met + 1);
    std::lock_guard<std::mutex> hold(seen.lock);
    ASSERT_EQ(seen.calls.size(), 4u);
    std::vector<DWORD> threads;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen.calls[i].status, 0u) << i;
        threads.push_back(seen.calls[i].thread);
    }
    std::sort(threads.begin(), threads.end());
    EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end()) << "three threads at once";
    EXPECT_EQ(seen.calls[3].status, static_cast<DWORD>(ERROR_CANCELLED));
}

TEST_F(DnsSd, StartCallsRefuseMalformedRequests) {
    DNS_SERVICE_CANCEL cancel{};
    auto browse = browse_request(L"_x._tcp.local");
    browse.Version = DNS_QUERY_REQUEST_VERSION2;
    EXPECT_EQ(DnsServiceBrowse(&browse, &cancel), ERROR_INVALID_PARAMETER);
    browse = browse_request(L"");
    EXPECT_EQ(DnsServiceBrowse(&browse, &cancel), ERROR_INVALID_PARAMETER);
    browse = browse_request(L"_x._tcp.local");
    EXPECT_EQ(DnsServiceBrowse(&browse, nullptr), ERROR_INVALID_PARAMETER);
    std::wstring name = L"A._x._tcp.local";
    auto resolve = resolve_request(name);
    resolve.pResolveCompletionCallback = nullptr;
    EXPECT_EQ(DnsServiceResolve(&resolve, &cancel), ERROR_INVALID_PARAMETER);
    DNS_SERVICE_REGISTER_REQUEST registration{};
    registration.Version = DNS_QUERY_REQUEST_VERSION1;
    EXPECT_EQ(DnsServiceRegister(&registration, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    fail_layer_call("DnsServiceBrowse", 1460, 0, 1);
    browse = browse_request(L"_x._tcp.local");
    EXPECT_EQ(DnsServiceBrowse(&browse, &cancel), 1460) << "a failure a test set";
}

struct ResolveCase {
    const char* what;
    dns_sd::ResolveAnswer answer;
    bool cancel;
    bool release;
    DWORD status;
    bool instance;
};

class Resolve : public DnsSd, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(Resolve, AnswersAsTheServiceSays) {
    const ResolveCase& c = GetParam();
    dns_sd::Service s = phone(L"Cam");
    s.answer = c.answer;
    s.status = 9002;
    dns_sd::publish(s);
    std::wstring name = L"CAM._corvantine-camera._tcp.local.";
    auto request = resolve_request(name);
    DNS_SERVICE_CANCEL cancel{};
    ASSERT_EQ(DnsServiceResolve(&request, &cancel), DNS_REQUEST_PENDING);
    if (c.cancel) {
        EXPECT_EQ(DnsServiceResolveCancel(&cancel), ERROR_SUCCESS);
    }
    if (c.release) dns_sd::release_held_resolves(s.instance);
    ASSERT_TRUE(dns_sd::wait_idle());
    std::unique_lock<std::mutex> hold(seen.lock);
    if (c.answer == dns_sd::ResolveAnswer::held && !c.release) {
        EXPECT_TRUE(seen.calls.empty()) << c.what;
        EXPECT_EQ(dns_sd::pending_resolves(), 1);
        // Released while the request still lives: the answer comes late.
        hold.unlock();
        dns_sd::release_held_resolves();
        ASSERT_TRUE(dns_sd::wait_idle());
        hold.lock();
    }
    ASSERT_EQ(seen.calls.size(), 1u) << c.what << ": one callback, cancelled or not";
    EXPECT_EQ(seen.calls[0].status, c.status) << c.what;
    EXPECT_NE(seen.calls[0].thread, GetCurrentThreadId());
    EXPECT_EQ(seen.calls[0].instance.has_value(), c.instance) << c.what;
    if (c.instance) {
        EXPECT_EQ(*seen.calls[0].instance, s.instance);
        EXPECT_EQ(seen.calls[0].ipv4, s.ipv4);
        EXPECT_EQ(seen.calls[0].port, 14320);
        EXPECT_EQ(seen.calls[0].txt, s.txt);
    }
    EXPECT_EQ(dns_sd::pending_resolves(), 0);
    EXPECT_EQ(dns_sd::live_instances(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(ResolveCase{"at once", dns_sd::ResolveAnswer::at_once, false, false, 0, true},
                      ResolveCase{"fails", dns_sd::ResolveAnswer::fails, false, false, 9002, false},
                      ResolveCase{"cancelled", dns_sd::ResolveAnswer::on_cancel, true, false, ERROR_CANCELLED, false},
                      ResolveCase{"held, answered late", dns_sd::ResolveAnswer::held, false, false, 0, true},
                      ResolveCase{"held, cancelled, answered late", dns_sd::ResolveAnswer::held, true, false, 0, true}),
    [](const auto& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(DnsSd, RegistrationIsBrowsedAndResolvedAtTheHostsAddress) {
    auto browse = browse_request(L"_corvantine-camera._tcp.local");
    DNS_SERVICE_CANCEL browse_cancel{};
    ASSERT_EQ(DnsServiceBrowse(&browse, &browse_cancel), DNS_REQUEST_PENDING);
    PCWSTR keys[] = {L"id"};
    PCWSTR values[] = {L"cam-7"};
    PDNS_SERVICE_INSTANCE instance = DnsServiceConstructInstance(
        L"Desk._corvantine-camera._tcp.local", L"host.local", nullptr, nullptr, 14400, 0, 0, 1, keys, values);
    ASSERT_NE(instance, nullptr);
    Seen registered;
    DNS_SERVICE_REGISTER_REQUEST registration{};
    registration.Version = DNS_QUERY_REQUEST_VERSION1;
    registration.pServiceInstance = instance;
    registration.pRegisterCompletionCallback = instance_callback;
    registration.pQueryContext = &registered;
    ASSERT_EQ(DnsServiceRegister(&registration, nullptr), static_cast<DWORD>(DNS_REQUEST_PENDING));
    ASSERT_TRUE(registered.wait_for(1));
    ASSERT_TRUE(seen.wait_for(1));
    std::wstring name = L"Desk._corvantine-camera._tcp.local";
    Seen resolved;
    auto resolve = resolve_request(name);
    resolve.pQueryContext = &resolved;
    DNS_SERVICE_CANCEL cancel{};
    ASSERT_EQ(DnsServiceResolve(&resolve, &cancel), DNS_REQUEST_PENDING);
    ASSERT_TRUE(resolved.wait_for(1));
    {
        std::lock_guard<std::mutex> hold(resolved.lock);
        EXPECT_EQ(resolved.calls[0].ipv4, dns_sd::host_address());
        EXPECT_EQ(resolved.calls[0].port, 14400);
        EXPECT_EQ(resolved.calls[0].txt, (std::vector<std::pair<std::wstring, std::wstring>>{{L"id", L"cam-7"}}));
    }
    ASSERT_EQ(DnsServiceDeRegister(&registration, nullptr), static_cast<DWORD>(DNS_REQUEST_PENDING));
    ASSERT_TRUE(registered.wait_for(2)) << "the withdrawal completes through the same callback";
    ASSERT_TRUE(seen.wait_for(2));
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        EXPECT_EQ(seen.calls[1].ptr_ttls, std::vector<DWORD>{0});
    }
    EXPECT_EQ(DnsServiceDeRegister(&registration, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DnsServiceBrowseCancel(&browse_cancel);
    ASSERT_TRUE(seen.wait_for(3));
    DnsServiceFreeInstance(instance);
    EXPECT_TRUE(dns_sd::wait_idle());
    EXPECT_EQ(dns_sd::live_instances(), 0);
}

TEST(GetComputerNameExW, GivesTheHostsNameOrTheSizeItNeeds) {
    char raw[256] = {};
    ASSERT_EQ(gethostname(raw, sizeof raw - 1), 0);
    std::string label(raw);
    label = label.substr(0, label.find('.'));
    DWORD size = 0;
    SetLastError(0);
    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, label.size() + 1) << "with the terminator";
    std::wstring buffer(size, L'\0');
    DWORD short_size = size - 1;
    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &short_size));
    EXPECT_EQ(short_size, size);
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &size));
    EXPECT_EQ(size, label.size()) << "without the terminator";
    EXPECT_EQ(std::wstring(buffer.c_str()), std::wstring(label.begin(), label.end()));
}

int in_this_program() { return 7; }

TEST(GetModuleHandleExW, PinsTheModuleThatHoldsAnAddress) {
    HMODULE module = nullptr;
    const auto before = corvantine_platform::pinned_modules().size();
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&in_this_program), &module));
    EXPECT_NE(module, nullptr);
    EXPECT_EQ(corvantine_platform::pinned_modules().size(), before);
    HMODULE pinned = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                   reinterpret_cast<LPCWSTR>(&in_this_program), &pinned));
    EXPECT_EQ(pinned, module);
    const auto after = corvantine_platform::pinned_modules();
    ASSERT_EQ(after.size(), before + 1);
    // This program: platform_tests, or its ThreadSanitizer build's platform_tsan_tests.
    EXPECT_NE(after.back().find("platform_"), std::string::npos) << after.back();
    static int data = 0;
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(16), &module));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&data), &module))
        << "data addresses count too";
}

}  // namespace

namespace {

TEST(GetModuleHandleExW, PinnedSharedObjectStaysLoadedAfterItsLastClose) {
    void* handle = dlopen(CORVANTINE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    void* entry = dlsym(handle, "obs_module_load");
    ASSERT_NE(entry, nullptr);
    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                   reinterpret_cast<LPCWSTR>(entry), &module));
    EXPECT_NE(corvantine_platform::pinned_modules().back().find("corvantine-obs"), std::string::npos);
    dlclose(handle);
    void* still = dlopen(CORVANTINE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr) << "unloaded despite the pin";
    if (still) dlclose(still);
}

}  // namespace
