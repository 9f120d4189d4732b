// Loads the built module into real libobs and prints what OBS sees of it: its
// name, version, source types and the lines it logged. The demo and the tests
// that need a fresh process per case run it.

#include <dlfcn.h>
#include <obs.h>

#include <cstdint>

#include <cstdio>
#include <string>

#include "obs_host.h"

int main() {
    auto& host = corvantine::test::ObsHost::get();
    obs_module_t* module = host.load_module();
    if (module == nullptr) {
        for (const std::string& line : host.lines()) std::printf("log: %s\n", line.c_str());
        std::printf("module: not loaded\n");
        return 1;
    }
    std::printf("module: %s\n", obs_get_module_file_name(module));
    std::printf("name: %s\n", obs_get_module_name(module));
    // libobs 29 reads the version but offers no getter for it.
    if (void* handle = dlopen(CORVANTINE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD)) {
        if (auto ver = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "obs_module_ver"))) {
            const uint32_t v = ver();
            std::printf("version: 0x%08X (%u.%u.%u)\n", v, v >> 24, (v >> 16) & 0xFF, v & 0xFFFF);
        }
        dlclose(handle);
    }
    const char* id = nullptr;
    for (size_t i = 0; obs_enum_input_types(i, &id); ++i) std::printf("input: %s (%s)\n", id, obs_source_get_display_name(id));
    for (size_t i = 0; obs_enum_filter_types(i, &id); ++i) std::printf("filter: %s (%s)\n", id, obs_source_get_display_name(id));
    for (const std::string& line : host.lines_containing("[corvantine-camera]")) std::printf("log: %s\n", line.c_str());
    host.shutdown();
    return 0;
}
