// A stand-in obs.dll for running the Windows module and test programs under
// wine: the libobs functions the module imports, keeping what it is given so
// that the load check can look at it. Add a function here when the module
// starts importing it (the load check fails with "the specified procedure
// could not be found" until then).

#include <obs-module.h>
#include <util/platform.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex lock;
std::string log_text;         // every line, "level: text\n"
std::string registered_text;  // every registered source id, one a line

}  // namespace

extern "C" {

EXPORT void blogva(int log_level, const char* format, va_list args) {
    char line[8192];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard guard(lock);
    log_text += std::to_string(log_level) + ": " + line + "\n";
    std::printf("obs log %d: %s\n", log_level, line);
    std::fflush(stdout);
}

EXPORT void blog(int log_level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    blogva(log_level, format, args);
    va_end(args);
}

EXPORT void base_get_log_handler(log_handler_t* handler, void** param) {
    if (handler) *handler = nullptr;
    if (param) *param = nullptr;
}

EXPORT void* bmalloc(size_t size) { return std::malloc(size != 0 ? size : 1); }

EXPORT void bfree(void* ptr) { std::free(ptr); }

EXPORT void obs_register_source_s(const struct obs_source_info* info, size_t size) {
    std::lock_guard guard(lock);
    if (info != nullptr && size >= sizeof info->id && info->id != nullptr) registered_text += std::string(info->id) + "\n";
}

// The rest of what the module imports. The load check calls none of them; the
// module's sources would, in an OBS that creates them, so each does nothing.
EXPORT const char* obs_data_get_string(obs_data_t*, const char*) { return ""; }
EXPORT bool obs_data_get_bool(obs_data_t*, const char*) { return false; }
EXPORT bool obs_data_has_user_value(obs_data_t*, const char*) { return false; }
EXPORT void obs_data_set_default_string(obs_data_t*, const char*, const char*) {}
EXPORT void obs_data_set_default_bool(obs_data_t*, const char*, bool) {}
EXPORT void obs_data_set_string(obs_data_t*, const char*, const char*) {}
EXPORT void obs_data_unset_user_value(obs_data_t*, const char*) {}
EXPORT void obs_data_release(obs_data_t*) {}
EXPORT char* obs_module_get_config_path(obs_module_t*, const char*) { return nullptr; }
EXPORT obs_data_t* obs_source_get_settings(const obs_source_t*) { return nullptr; }
EXPORT void obs_add_tick_callback(void (*)(void*, float), void*) {}
EXPORT void obs_remove_tick_callback(void (*)(void*, float), void*) {}
EXPORT uint64_t obs_get_frame_interval_ns(void) { return 16'666'667; }
EXPORT uint64_t obs_get_video_frame_time(void) { return 0; }
EXPORT obs_properties_t* obs_properties_create(void) { return nullptr; }
EXPORT obs_property_t* obs_properties_add_bool(obs_properties_t*, const char*, const char*) { return nullptr; }
EXPORT obs_property_t* obs_properties_add_button(obs_properties_t*, const char*, const char*, obs_property_clicked_t) {
    return nullptr;
}
EXPORT obs_property_t* obs_properties_add_list(obs_properties_t*, const char*, const char*, enum obs_combo_type,
                                               enum obs_combo_format) {
    return nullptr;
}
EXPORT obs_property_t* obs_properties_add_text(obs_properties_t*, const char*, const char*, enum obs_text_type) {
    return nullptr;
}
EXPORT obs_property_t* obs_properties_get(obs_properties_t*, const char*) { return nullptr; }
EXPORT size_t obs_property_list_add_string(obs_property_t*, const char*, const char*) { return 0; }
EXPORT void obs_property_list_clear(obs_property_t*) {}
EXPORT void obs_property_set_modified_callback(obs_property_t*, obs_property_modified_t) {}
EXPORT obs_weak_source_t* obs_source_get_weak_source(obs_source_t*) { return nullptr; }
EXPORT obs_source_t* obs_weak_source_get_source(obs_weak_source_t*) { return nullptr; }
EXPORT void obs_weak_source_release(obs_weak_source_t*) {}
EXPORT void obs_source_release(obs_source_t*) {}
EXPORT void obs_source_set_async_unbuffered(obs_source_t*, bool) {}
EXPORT void obs_source_update_properties(obs_source_t*) {}
EXPORT void obs_source_output_audio(obs_source_t*, const struct obs_source_audio*) {}
EXPORT void obs_source_output_video(obs_source_t*, const struct obs_source_frame*) {}
EXPORT void obs_source_output_video2(obs_source_t*, const struct obs_source_frame2*) {}
EXPORT uint64_t os_gettime_ns(void) { return 0; }
// The libobs 32.0 functions libobs 29's headers lack, and OBS's Direct3D 11 side.
EXPORT const char* obs_source_get_uuid(const obs_source_t*) { return nullptr; }
EXPORT void obs_add_main_rendered_callback(void (*)(void*), void*) {}
EXPORT void obs_remove_main_rendered_callback(void (*)(void*), void*) {}
EXPORT int gs_get_device_type(void) { return GS_DEVICE_DIRECT3D_11; }
EXPORT void* gs_get_device_obj(void) { return nullptr; }
EXPORT uint32_t gs_texture_get_shared_handle(gs_texture_t*) { return GS_INVALID_HANDLE; }
EXPORT int gs_texture_acquire_sync(gs_texture_t*, uint64_t, uint32_t) { return -1; }
EXPORT int gs_texture_release_sync(gs_texture_t*, uint64_t) { return -1; }
EXPORT bool video_format_get_parameters_for_format(enum video_colorspace, enum video_range_type, enum video_format,
                                                   float[16], float[3], float[3]) {
    return false;
}

// For the load check: what the module logged and registered so far.
EXPORT const char* standin_log_text() {
    std::lock_guard guard(lock);
    return log_text.c_str();
}

EXPORT const char* standin_registered_sources() {
    std::lock_guard guard(lock);
    return registered_text.c_str();
}

}  // extern "C"
