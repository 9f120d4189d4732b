#include "plugin/media_loader/mf_plat.h"

#include <objbase.h>

#include "plugin/media_loader/call_wrappers.h"

namespace corvantine::plugin {

namespace {

std::string missing_entry_text(const char* name) { return std::string("mfplat.dll has no ") + name; }

}  // namespace

std::string media_foundation_start_error(const WindowsError& error) {
    return "Media Foundation did not start: " + error.text;
}

Result<MfPlat, std::string> load_media_foundation() {
    const HMODULE module = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return fail("Windows has no Media Foundation (an N edition needs the Media Feature Pack): " +
                    last_windows_error().text);
    }
    const char* const names[] = {"MFStartup", "MFShutdown", "MFCreateMediaType", "MFCreateSample",
                                 "MFCreateMemoryBuffer"};
    FARPROC found[5] = {};
    for (int i = 0; i < 5; ++i) {
        found[i] = GetProcAddress(module, names[i]);
        if (found[i] == nullptr) {
            (void)free_library(module);
            return fail(missing_entry_text(names[i]));
        }
    }
    const HRESULT started = entry_point_as<decltype(&MFStartup)>(found[0])(MF_VERSION, MFSTARTUP_LITE);
    if (FAILED(started)) {
        (void)free_library(module);
        return fail(media_foundation_start_error(windows_error(started)));
    }
    return MfPlat{entry_point_as<decltype(&MFShutdown)>(found[1]),
                  entry_point_as<decltype(&MFCreateMediaType)>(found[2]),
                  entry_point_as<decltype(&MFCreateSample)>(found[3]),
                  entry_point_as<decltype(&MFCreateMemoryBuffer)>(found[4]), module};
}

Result<MfPlat, std::string> start_media_foundation_on_thread() {
    // S_FALSE (COM already entered here) is balanced by its own CoUninitialize.
    const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(entered)) return fail("COM did not start: " + windows_error(entered).text);
    auto loaded = load_media_foundation();
    if (!loaded) CoUninitialize();
    return loaded;
}

void shut_down_media_foundation(const MfPlat& plat) {
    plat.shutdown();
    (void)free_library(plat.module);
    CoUninitialize();
}

Result<FARPROC, std::string> resolve_mfplat_export(const MfPlat& plat, const char* name) {
    const FARPROC address = GetProcAddress(plat.module, name);
    if (address == nullptr) return fail(missing_entry_text(name));
    return address;
}

Result<MfStartupGuard, std::string> MfStartupGuard::start() {
    auto started = start_media_foundation_on_thread();
    if (!started) return fail(std::move(started).error());
    return MfStartupGuard(*started);
}

}  // namespace corvantine::plugin
