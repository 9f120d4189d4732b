// Loads the built module into real libobs and prints what OBS sees of it: its
// name and version, the OBS module interface it speaks, the source types it
// registered and the lines it logged. The demo and the tests that need a fresh
// process per case run it.

#include <dlfcn.h>
#include <obs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "obs_host.h"

namespace {

struct TypeList {
    std::vector<std::string> inputs, filters;
};

TypeList registered_types() {
    TypeList types;
    const char* id = nullptr;
    for (size_t i = 0; obs_enum_input_types(i, &id); ++i) types.inputs.emplace_back(id);
    for (size_t i = 0; obs_enum_filter_types(i, &id); ++i) types.filters.emplace_back(id);
    return types;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

int main() {
    auto& host = corvantine::test::ObsHost::get();
    // libobs registers types of its own (scenes, groups, audio lines): only what loading adds is the module's.
    const TypeList before = registered_types();
    obs_module_t* module = host.load_module();
    if (module == nullptr) {
        for (const std::string& line : host.lines()) std::printf("log: %s\n", line.c_str());
        std::printf("module: not loaded\n");
        return 1;
    }
    std::printf("module: %s\n", obs_get_module_file_name(module));
    std::printf("name: %s\n", obs_get_module_name(module));
    std::printf("module version: %s\n", CORVANTINE_PROJECT_VERSION);
    // libobs 29 reads the interface version but offers no getter for it.
    if (void* handle = dlopen(CORVANTINE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD)) {
        if (auto ver = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "obs_module_ver"))) {
            const uint32_t v = ver();
            std::printf("OBS module interface: %u.%u.%u (obs_module_ver 0x%08X)\n", v >> 24, (v >> 16) & 0xFF,
                        v & 0xFFFF, v);
        }
        dlclose(handle);
    }
    const TypeList after = registered_types();
    for (const std::string& id : after.inputs) {
        if (!listed(before.inputs, id)) std::printf("input: %s (%s)\n", id.c_str(), obs_source_get_display_name(id.c_str()));
    }
    for (const std::string& id : after.filters) {
        if (!listed(before.filters, id)) std::printf("filter: %s (%s)\n", id.c_str(), obs_source_get_display_name(id.c_str()));
    }
    for (const std::string& line : host.lines_containing("[corvantine-camera]")) std::printf("log: %s\n", line.c_str());
    host.shutdown();
    return 0;
}
