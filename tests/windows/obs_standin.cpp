// A stand-in obs.dll for running the Windows module and test programs under
// wine: the libobs functions the module imports, keeping what it is given so
// that the load check can look at it. It takes source records as OBS 32.0 does
// and plays OBS's part in a filter's life on its parent. Add a function here when
// the module starts importing it (the load check fails with "the specified
// procedure could not be found" until then).

#include <obs-module.h>
#include <util/platform.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace {

// OBS 32.0's source record: the one of the libobs 29 headers at hand, then the
// member OBS 30 added at its end.
struct SourceRecord {
    obs_source_info v29;
    void (*filter_add)(void* data, obs_source_t* parent);
};
static_assert(sizeof(SourceRecord) == 408 && offsetof(SourceRecord, filter_add) == 400);

struct Registered {
    std::string id;
    size_t size;          // as the module gave it
    SourceRecord record;  // the first `size` bytes of the module's, the rest zero
};

// A source made by standin_create: of a registered type, or a plain parent.
struct Source {
    const Registered* type = nullptr;
    void* data = nullptr;
};

std::mutex lock;
std::string log_text;                // every line, "level: text\n"
std::deque<Registered> registered;  // in the order registered; never moves
int rendered_callbacks = 0;          // main-rendered callbacks added and not removed
std::set<const Source*> made_sources;  // by standin_create and not yet released

const Registered* find_type(const char* id) {
    std::lock_guard guard(lock);
    for (const Registered& type : registered) {
        if (type.id == id) return &type;
    }
    return nullptr;
}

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

// As OBS 32.0: a record longer than OBS's own is refused, and a shorter one is
// copied over a zeroed record, so that the members it lacks are unset.
EXPORT void obs_register_source_s(const struct obs_source_info* info, size_t size) {
    if (size > sizeof(SourceRecord)) {
        blog(LOG_ERROR, "Tried to register obs_source_info with size %llu, more than libobs supports (%llu)",
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(sizeof(SourceRecord)));
        return;
    }
    Registered type{"", size, {}};
    std::memcpy(&type.record, info, size);
    if (size < offsetof(obs_source_info, type) || type.record.v29.id == nullptr) {
        blog(LOG_ERROR, "Tried to register a source without an id");
        return;
    }
    type.id = type.record.v29.id;
    std::lock_guard guard(lock);
    registered.push_back(std::move(type));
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
EXPORT void obs_add_main_rendered_callback(void (*)(void*), void*) {
    std::lock_guard guard(lock);
    ++rendered_callbacks;
}
EXPORT void obs_remove_main_rendered_callback(void (*)(void*), void*) {
    std::lock_guard guard(lock);
    --rendered_callbacks;
}
EXPORT int gs_get_device_type(void) { return GS_DEVICE_DIRECT3D_11; }
EXPORT void* gs_get_device_obj(void) { return nullptr; }
EXPORT uint32_t gs_texture_get_shared_handle(gs_texture_t*) { return GS_INVALID_HANDLE; }
EXPORT int gs_texture_acquire_sync(gs_texture_t*, uint64_t, uint32_t) { return -1; }
EXPORT int gs_texture_release_sync(gs_texture_t*, uint64_t) { return -1; }
// The send filter's calls.
EXPORT bool calldata_get_string(const calldata_t*, const char*, const char**) { return false; }
EXPORT void signal_handler_connect(signal_handler_t*, const char*, signal_callback_t, void*) {}
EXPORT void signal_handler_disconnect(signal_handler_t*, const char*, signal_callback_t, void*) {}
EXPORT void gs_blend_state_push(void) {}
EXPORT void gs_blend_state_pop(void) {}
EXPORT void gs_reset_blend_state(void) {}
EXPORT void gs_clear(uint32_t, const struct vec4*, float, uint8_t) {}
EXPORT void gs_copy_texture(gs_texture_t*, gs_texture_t*) {}
EXPORT void gs_ortho(float, float, float, float, float, float) {}
EXPORT void gs_set_viewport(int, int, int, int) {}
EXPORT gs_texrender_t* gs_texrender_create(enum gs_color_format, enum gs_zstencil_format) { return nullptr; }
EXPORT void gs_texrender_destroy(gs_texrender_t*) {}
EXPORT void gs_texrender_reset(gs_texrender_t*) {}
EXPORT bool gs_texrender_begin_with_color_space(gs_texrender_t*, uint32_t, uint32_t, enum gs_color_space) { return false; }
EXPORT void gs_texrender_end(gs_texrender_t*) {}
EXPORT gs_texture_t* gs_texrender_get_texture(const gs_texrender_t*) { return nullptr; }
EXPORT gs_texture_t* gs_texture_create(uint32_t, uint32_t, enum gs_color_format, uint32_t, const uint8_t**, uint32_t) {
    return nullptr;
}
EXPORT void gs_texture_destroy(gs_texture_t*) {}
EXPORT void obs_enter_graphics(void) {}
EXPORT void obs_leave_graphics(void) {}
EXPORT obs_source_t* obs_filter_get_target(const obs_source_t*) { return nullptr; }
EXPORT bool obs_get_audio_info(struct obs_audio_info*) { return false; }
EXPORT bool obs_source_active(const obs_source_t*) { return false; }
EXPORT bool obs_source_enabled(const obs_source_t*) { return false; }
EXPORT void obs_source_add_audio_capture_callback(obs_source_t*, obs_source_audio_capture_t, void*) {}
EXPORT void obs_source_remove_audio_capture_callback(obs_source_t*, obs_source_audio_capture_t, void*) {}
EXPORT void obs_source_inc_showing(obs_source_t*) {}
EXPORT void obs_source_dec_showing(obs_source_t*) {}
EXPORT uint32_t obs_source_get_width(obs_source_t*) { return 0; }
EXPORT uint32_t obs_source_get_height(obs_source_t*) { return 0; }
EXPORT uint32_t obs_source_get_base_width(obs_source_t*) { return 0; }
EXPORT uint32_t obs_source_get_base_height(obs_source_t*) { return 0; }
EXPORT enum gs_color_space obs_source_get_color_space(obs_source_t*, size_t, const enum gs_color_space*) {
    return GS_CS_SRGB;
}
EXPORT const char* obs_source_get_name(const obs_source_t*) { return nullptr; }
EXPORT uint32_t obs_source_get_output_flags(const obs_source_t*) { return 0; }
EXPORT obs_source_t* obs_source_get_ref(obs_source_t*) { return nullptr; }
EXPORT signal_handler_t* obs_source_get_signal_handler(const obs_source_t*) { return nullptr; }
// The type data of a source standin_create made; none for any other pointer a
// test hands the module.
EXPORT void* obs_source_get_type_data(obs_source_t* source) {
    const auto* made = reinterpret_cast<const Source*>(source);
    std::lock_guard guard(lock);
    if (made_sources.count(made) == 0 || made->type == nullptr) return nullptr;
    return made->type->record.v29.type_data;
}
EXPORT void obs_source_skip_video_filter(obs_source_t*) {}
EXPORT void obs_source_video_render(obs_source_t*) {}
EXPORT bool video_format_get_parameters_for_format(enum video_colorspace, enum video_range_type, enum video_format,
                                                   float[16], float[3], float[3]) {
    return false;
}

// For the load check: what the module logged and registered so far.
EXPORT const char* standin_log_text() {
    std::lock_guard guard(lock);
    return log_text.c_str();
}

// The index'th record registered: false past the last.
EXPORT bool standin_registered_record(size_t index, const char** id, size_t* size, bool* filter_add_set) {
    std::lock_guard guard(lock);
    if (index >= registered.size()) return false;
    const Registered& type = registered[index];
    *id = type.id.c_str();
    *size = type.size;
    *filter_add_set = type.record.filter_add != nullptr;
    return true;
}

EXPORT int standin_main_rendered_callbacks() {
    std::lock_guard guard(lock);
    return rendered_callbacks;
}

// A source of the registered type `id`, made with its create; with a null id a
// plain source without a type, to be a filter's parent. Null for an unknown type
// or a refused create.
EXPORT obs_source_t* standin_create(const char* id) {
    auto made = std::make_unique<Source>();
    {
        std::lock_guard guard(lock);
        made_sources.insert(made.get());
    }
    if (id != nullptr) {
        made->type = find_type(id);
        if (made->type != nullptr && made->type->record.v29.create != nullptr) {
            made->data = made->type->record.v29.create(nullptr, reinterpret_cast<obs_source_t*>(made.get()));
        }
        if (made->data == nullptr) {
            std::lock_guard guard(lock);
            made_sources.erase(made.get());
            return nullptr;
        }
    }
    return reinterpret_cast<obs_source_t*>(made.release());
}

// The end of OBS's obs_source_filter_add, once the filter is on its parent: the
// type's filter_add, called only when the record set it. True when called.
EXPORT bool standin_filter_add(obs_source_t* parent, obs_source_t* filter) {
    const auto* made = reinterpret_cast<const Source*>(filter);
    if (made->type->record.filter_add == nullptr) return false;
    made->type->record.filter_add(made->data, parent);
    return true;
}

// The start of OBS's obs_source_filter_remove: the type's filter_remove when set.
EXPORT void standin_filter_remove(obs_source_t* parent, obs_source_t* filter) {
    const auto* made = reinterpret_cast<const Source*>(filter);
    if (made->type->record.v29.filter_remove != nullptr) made->type->record.v29.filter_remove(made->data, parent);
}

// The last release of a source made by standin_create: its type's destroy.
EXPORT void standin_release(obs_source_t* source) {
    std::unique_ptr<Source> made(reinterpret_cast<Source*>(source));
    {
        std::lock_guard guard(lock);
        made_sources.erase(made.get());
    }
    if (made->type == nullptr || made->type->record.v29.destroy == nullptr) return;
    made->type->record.v29.destroy(made->data);
}

}  // extern "C"
