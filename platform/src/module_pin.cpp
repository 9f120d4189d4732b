// GetModuleHandleExW by address, on the process's real modules: pinning keeps a
// shared object loaded for the life of the process, whatever dlclose it sees.

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <libloaderapi.h>

#include <corvantine_platform/dns_sd.h>

#include <mutex>
#include <string>
#include <vector>

#include "calls.h"

namespace {

std::mutex& pin_lock() {
    static std::mutex lock;
    return lock;
}

std::vector<std::string>& pinned() {
    static auto* list = new std::vector<std::string>;
    return *list;
}

std::string real_path(const char* path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? std::string(resolved) : std::string(path);
}

BOOL fail_pin_call(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE* module) {
    if (const auto fault = corvantine_platform::enter_call("GetModuleHandleExW")) {
        return fail_pin_call(FAILED(*fault) ? static_cast<DWORD>(HRESULT_CODE(*fault)) : static_cast<DWORD>(*fault));
    }
    if (module == nullptr) return fail_pin_call(ERROR_INVALID_PARAMETER);
    *module = nullptr;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        return fail_pin_call(ERROR_INVALID_PARAMETER);
    }
    // The system looks modules up by an address in them only.
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) return fail_pin_call(ERROR_NOT_SUPPORTED);
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(module_name), &info) == 0 || info.dli_fname == nullptr) {
        return fail_pin_call(ERROR_MOD_NOT_FOUND);
    }
    if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
        // The program itself is never unloaded; a shared object is marked to stay.
        if (void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(handle);
        std::lock_guard<std::mutex> hold(pin_lock());
        pinned().push_back(real_path(info.dli_fname));
    }
    *module = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
}

namespace corvantine_platform {

std::vector<std::string> pinned_modules() {
    std::lock_guard<std::mutex> hold(pin_lock());
    return pinned();
}

}  // namespace corvantine_platform
