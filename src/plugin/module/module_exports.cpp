// The six exports of the OBS module interface.

#include <obs-module.h>

#include "plugin/lib/module.h"
#include "plugin/module/register_sources.h"

using namespace corvantine::plugin;

MODULE_EXPORT void obs_module_set_pointer(obs_module_t* module) { set_module_pointer(module); }

MODULE_EXPORT obs_module_t* obs_current_module(void) { return module_pointer(); }

MODULE_EXPORT uint32_t obs_module_ver(void) { return kModuleVersion; }

MODULE_EXPORT const char* obs_module_name(void) { return kModuleName; }

MODULE_EXPORT bool obs_module_load(void) {
    const bool loaded = load_module();
    register_sources();
    return loaded;
}

MODULE_EXPORT void obs_module_unload(void) { unload_module(); }
