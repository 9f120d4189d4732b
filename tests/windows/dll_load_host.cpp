// Loads the Windows module the way OBS does, beside the stand-in obs.dll, and
// checks what OBS relies on: the six exports, the module pointer, the name and
// version, a load that returns true and logs the cable variable, the three source
// records registered as OBS 32.0's, the send filter attaching when OBS adds it to
// a parent and letting go when OBS removes it, and an unload.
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
F standin_entry(HMODULE obs, const char* name) {
    const FARPROC address = obs != nullptr ? GetProcAddress(obs, name) : nullptr;
    if (address == nullptr) std::printf("FAILED: the stand-in obs.dll exports %s\n", name);
    return reinterpret_cast<F>(reinterpret_cast<void*>(address));
}

// OBS 32.0's source record is 408 bytes, and OBS calls a filter's filter_add only
// when the record it was given reaches it and sets it.
void check_records(HMODULE obs) {
    const auto record = standin_entry<bool (*)(size_t, const char**, size_t*, bool*)>(obs, "standin_registered_record");
    if (record == nullptr) {
        ++failures;
        return;
    }
    const char* expected[] = {"corvantine_camera", "corvantine_replay", "corvantine_send"};
    size_t index = 0;
    const char* id = nullptr;
    size_t size = 0;
    bool filter_add_set = false;
    for (; record(index, &id, &size, &filter_add_set); ++index) {
        std::printf("registered %s: %llu bytes, filter_add %s\n", id, static_cast<unsigned long long>(size),
                    filter_add_set ? "set" : "unset");
        const std::string what = std::string(id);
        check(index < 3 && what == expected[index], (what + " is registered in its place").c_str());
        check(size == 408, (what + " is registered with OBS 32.0's record of 408 bytes").c_str());
        if (what == "corvantine_send") check(filter_add_set, "the send filter's record sets filter_add");
    }
    check(index == 3, "three source records registered");
}

// OBS's part in a send filter's life: created, added to a parent (then OBS
// calls filter_add), removed (filter_remove) and released (destroy). Attached,
// the filter follows OBS's main view; removed, it no longer does.
void check_send_filter_attaches(HMODULE obs) {
    const auto create = standin_entry<void* (*)(const char*)>(obs, "standin_create");
    const auto add = standin_entry<bool (*)(void*, void*)>(obs, "standin_filter_add");
    const auto remove = standin_entry<void (*)(void*, void*)>(obs, "standin_filter_remove");
    const auto release = standin_entry<void (*)(void*)>(obs, "standin_release");
    const auto rendered = standin_entry<int (*)()>(obs, "standin_main_rendered_callbacks");
    if (!create || !add || !remove || !release || !rendered) {
        ++failures;
        return;
    }
    void* parent = create(nullptr);
    void* filter = create("corvantine_send");
    check(filter != nullptr, "OBS creates a send filter");
    if (filter == nullptr) {
        release(parent);
        return;
    }
    check(add(parent, filter), "adding the send filter to a parent calls its filter_add");
    check(rendered() == 1, "the added send filter follows OBS's main view");
    remove(parent, filter);
    check(rendered() == 0, "the removed send filter no longer follows OBS's main view");
    release(filter);
    release(parent);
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
        check_records(obs);
        check_send_filter_attaches(obs);
    }
    unload();
    check(true, "obs_module_unload");
    check(FreeLibrary(module) != 0, "FreeLibrary");
    std::printf("DLL load check: %s\n", failures == 0 ? "passed" : "failed");
    return failures == 0 ? 0 : 1;
}
