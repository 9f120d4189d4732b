// LoadLibraryExW, GetProcAddress and FreeLibrary over the system libraries the
// layer provides. A module handle stays valid while it has loads.

#include <windows.h>

#include <corvantine_platform/libraries.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "calls.h"
#include "com/classes.h"

namespace corvantine_platform {

namespace {

struct Library {
    std::wstring name;
    std::vector<std::pair<std::string, FARPROC>> exports;
    int loads = 0;
    bool missing = false;
    std::set<std::string> missing_exports;
};

struct Registry {
    std::mutex lock;
    std::vector<Library> libraries;
};

Registry& library_registry() {
    static Registry* r = [] {
        auto* made = new Registry;
        made->libraries.push_back(Library{L"mfplat.dll", mfplat_exports(), 0, false, {}});
        return made;
    }();
    return *r;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    }
    return true;
}

Library* find(std::wstring_view name) {
    for (Library& library : library_registry().libraries) {
        if (same_name(library.name, name)) return &library;
    }
    return nullptr;
}

Library* from_handle(HMODULE module) {
    for (Library& library : library_registry().libraries) {
        if (static_cast<void*>(&library) == module) return &library;
    }
    return nullptr;
}

thread_local DWORD last_load_flags = 0;

void set_error_from(HRESULT fault) {
    SetLastError(FAILED(fault) ? static_cast<DWORD>(HRESULT_CODE(fault)) : ERROR_SUCCESS);
}

}  // namespace

void set_library_missing(std::wstring_view library, bool missing) {
    std::lock_guard<std::mutex> hold(library_registry().lock);
    if (Library* found = find(library)) found->missing = missing;
}

void set_export_missing(std::wstring_view library, std::string_view name, bool missing) {
    std::lock_guard<std::mutex> hold(library_registry().lock);
    Library* found = find(library);
    if (found == nullptr) return;
    if (missing) {
        found->missing_exports.insert(std::string(name));
    } else {
        found->missing_exports.erase(std::string(name));
    }
}

void restore_libraries() {
    std::lock_guard<std::mutex> hold(library_registry().lock);
    for (Library& library : library_registry().libraries) {
        library.missing = false;
        library.missing_exports.clear();
    }
}

int library_load_count(std::wstring_view library) {
    std::lock_guard<std::mutex> hold(library_registry().lock);
    const Library* found = find(library);
    return found ? found->loads : 0;
}

unsigned long last_load_flags_on_this_thread() { return last_load_flags; }

bool library_loaded(const wchar_t* library) { return library_load_count(library) > 0; }

void require_loaded(const wchar_t* library, const char* call) {
    if (library_loaded(library)) return;
    std::fprintf(stderr, "%s called while its library is not loaded\n", call);
    std::abort();
}

}  // namespace corvantine_platform

HMODULE WINAPI LoadLibraryExW(LPCWSTR file_name, HANDLE file, DWORD flags) {
    using namespace corvantine_platform;
    last_load_flags = flags;
    if (const auto fault = enter_call("LoadLibraryExW")) {
        set_error_from(*fault);
        return nullptr;
    }
    if (file_name == nullptr || file != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(library_registry().lock);
    Library* library = find(file_name);
    if (library == nullptr || library->missing) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    ++library->loads;
    return static_cast<HMODULE>(library);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name) {
    using namespace corvantine_platform;
    if (const auto fault = enter_call("GetProcAddress")) {
        set_error_from(*fault);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(library_registry().lock);
    Library* library = from_handle(module);
    if (library == nullptr || library->loads == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Ordinals (a name pointer below 0x10000) are not exported here.
    if (reinterpret_cast<std::uintptr_t>(proc_name) < 0x10000 || library->missing_exports.count(proc_name) > 0) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    for (const auto& [name, address] : library->exports) {
        if (name == proc_name) return address;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
    using namespace corvantine_platform;
    if (const auto fault = enter_call("FreeLibrary")) {
        set_error_from(*fault);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(library_registry().lock);
    Library* library = from_handle(module);
    if (library == nullptr || library->loads == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    --library->loads;
    return TRUE;
}
