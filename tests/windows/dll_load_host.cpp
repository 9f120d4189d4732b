// Loads the Windows module the way OBS does, beside the stand-in obs.dll, and
// checks what OBS relies on: the six exports, the module pointer, the name and
// version, a load that returns true and logs the cable variable, and an unload.
//     dll_load_host <path of corvantine-obs.dll>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

std::wstring windows_path(const char* path) {
    std::wstring out;
    for (const char* p = path; *p; ++p) out.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
    return path[0] == '/' ? L"Z:" + out : out;
}

template <typename F>
F entry(HMODULE module, const char* name) {
    const FARPROC address = GetProcAddress(module, name);
    check(address != nullptr, (std::string("exports ") + name).c_str());
    return reinterpret_cast<F>(reinterpret_cast<void*>(address));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dll_load_host <corvantine-obs.dll>\n");
        return 2;
    }
    SetEnvironmentVariableW(L"CORVANTINE_CAMERA_CABLE", L"1");
    const HMODULE module = LoadLibraryW(windows_path(argv[1]).c_str());
    if (module == nullptr) {
        std::printf("FAILED: LoadLibraryW: error %lu\n", GetLastError());
        return 1;
    }
    check(true, "LoadLibraryW");
    const auto set_pointer = entry<void (*)(void*)>(module, "obs_module_set_pointer");
    const auto current = entry<void* (*)()>(module, "obs_current_module");
    const auto version = entry<std::uint32_t (*)()>(module, "obs_module_ver");
    const auto name = entry<const char* (*)()>(module, "obs_module_name");
    const auto load = entry<bool (*)()>(module, "obs_module_load");
    const auto unload = entry<void (*)()>(module, "obs_module_unload");
    if (failures != 0) return 1;

    int token = 0;
    set_pointer(&token);
    check(current() == &token, "obs_current_module gives back the pointer OBS set");
    check(version() == 0x20000000u, "obs_module_ver is 0x20000000");
    check(std::strcmp(name(), "Corvantine OBS plugin") == 0, "obs_module_name is \"Corvantine OBS plugin\"");
    check(load(), "obs_module_load returns true");

    const HMODULE obs = GetModuleHandleW(L"obs.dll");
    const auto log_text = obs ? reinterpret_cast<const char* (*)()>(
                                    reinterpret_cast<void*>(GetProcAddress(obs, "standin_log_text")))
                              : nullptr;
    check(log_text != nullptr, "the module was bound to the stand-in obs.dll");
    if (log_text != nullptr) {
        const std::string line =
            "300: [corvantine-camera] CORVANTINE_CAMERA_CABLE=1: Direct to OBS follows phones on a cable\n";
        check(std::string(log_text()).find(line) != std::string::npos, "the load logged the cable variable at LOG_INFO");
    }
    unload();
    check(true, "obs_module_unload");
    check(FreeLibrary(module) != 0, "FreeLibrary");
    std::printf("DLL load check: %s\n", failures == 0 ? "passed" : "failed");
    return failures == 0 ? 0 : 1;
}
