// Thread naming. Linux keeps at most 15 bytes of a thread's name, so the full
// name is also kept in a registry of live threads for tests to read.

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <windows.h>

#include <corvantine_platform/threads.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <map>
#include <mutex>
#include <string>

#include "utf8.h"

namespace {

const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

// Never destroyed: a thread that ends while the process exits, after the
// statics are gone, still takes its name out.
std::mutex& thread_registry_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::map<pid_t, std::string>& thread_registry() {
    static auto* names = new std::map<pid_t, std::string>;
    return *names;
}

// Removes the thread's entry when it ends.
struct NameEntry {
    pid_t tid = 0;
    std::string name;
    ~NameEntry() {
        if (tid == 0) return;
        std::lock_guard<std::mutex> hold(thread_registry_lock());
        thread_registry().erase(tid);
    }
};
thread_local NameEntry this_thread_name;

std::string to_utf8(PCWSTR text) {
    std::string out;
    for (; *text != 0; ++text) {
        const char32_t c = static_cast<char32_t>(*text);
        corvantine_platform::append_utf8(out, corvantine_platform::is_scalar_value(c) ? c : U'\uFFFD');
    }
    return out;
}

// The longest prefix of at most 15 bytes that ends on a character boundary.
std::string kernel_name(const std::string& name) {
    std::size_t end = name.size() < 15 ? name.size() : 15;
    while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

}  // namespace

HANDLE WINAPI GetCurrentThread() { return kCurrentThread; }

DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description) {
    if (thread != kCurrentThread || description == nullptr) return E_INVALIDARG;
    const std::string name = to_utf8(description);
    this_thread_name.tid = static_cast<pid_t>(syscall(SYS_gettid));
    this_thread_name.name = name;
    {
        std::lock_guard<std::mutex> hold(thread_registry_lock());
        thread_registry()[this_thread_name.tid] = name;
    }
    pthread_setname_np(pthread_self(), kernel_name(name).c_str());
    return S_OK;
}

HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description) {
    if (thread != kCurrentThread || description == nullptr) return E_INVALIDARG;
    const std::string& name = this_thread_name.name;
    const int length = name.empty() ? 1 : MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    auto* out = static_cast<PWSTR>(LocalAlloc(LMEM_ZEROINIT, static_cast<SIZE_T>(length) * sizeof(WCHAR)));
    if (out == nullptr) return E_OUTOFMEMORY;
    if (!name.empty()) MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, out, length);
    *description = out;
    return S_OK;
}

void WINAPI Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

namespace corvantine_platform {

std::vector<std::string> live_thread_names() {
    std::lock_guard<std::mutex> hold(thread_registry_lock());
    std::vector<std::string> names;
    for (const auto& entry : thread_registry()) names.push_back(entry.second);
    return names;
}

}  // namespace corvantine_platform
