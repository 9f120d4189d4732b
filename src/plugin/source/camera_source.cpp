#include "plugin/source/camera_source.h"

#include <string>

#include "plugin/lib/config_dir.h"
#include "plugin/lib/log.h"
#include "plugin/source/camera_properties.h"
#include "plugin/worker/camera_worker.h"
#include "plugin/worker/source_worker.h"

namespace corvantine::plugin {

namespace {

void camera_tick(void* data, float) {
    auto* source = static_cast<SourceData*>(data);
    output_due_picture(source->state->output, obs_get_video_frame_time(), obs_get_frame_interval_ns());
}

const char* camera_get_name(void*) { return "Corvantine Camera"; }

void camera_get_defaults(obs_data_t* settings) {
    for (const char* key : {"hub", "key", "meet", "day", "platform", "role", "camera"}) {
        obs_data_set_default_string(settings, key, "");
    }
    obs_data_set_default_bool(settings, "sound", false);
    obs_data_set_default_bool(settings, "timing_log", false);
    obs_data_set_default_string(settings, "version", "1.1.0");
}

void* camera_create(obs_data_t* settings, obs_source_t* source) {
    std::string folder = module_config_dir();
    CameraSettings read = read_camera_settings(settings);
    obs_source_set_async_unbuffered(source, true);
    auto state = std::make_shared<CameraState>(source, obs_get_frame_interval_ns() / 1000, std::move(read));
    auto* data = new SourceData{state, camera_tick, start_source_worker(camera_thread_main, state, std::move(folder))};
    obs_add_tick_callback(data->tick, data);
    return data;
}

void camera_destroy(void* data) {
    auto* source = static_cast<SourceData*>(data);
    obs_remove_tick_callback(source->tick, source);
    stop_source_worker(*source->state, source->worker);
    delete source;
}

void camera_update(void* data, obs_data_t* settings) {
    auto* source = static_cast<SourceData*>(data);
    apply_camera_settings(*source->state, read_camera_settings(settings));
    if (source->worker) source->state->park.unpark();
}

void camera_activate(void* data) { static_cast<SourceData*>(data)->state->active.store(true); }

void camera_deactivate(void* data) { static_cast<SourceData*>(data)->state->active.store(false); }

CameraState* state_of(void* data) { return data != nullptr ? static_cast<SourceData*>(data)->state.get() : nullptr; }

obs_properties_t* camera_get_properties(void* data) {
    obs_properties_t* props = obs_properties_create();
    obs_property_t* pick =
        obs_properties_add_list(props, "pick", "Camera", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    obs_property_set_modified_callback(pick, on_pick_modified);
    obs_properties_add_text(props, "status", "Status", OBS_TEXT_INFO);
    obs_properties_add_button(props, "refresh", "Refresh", on_refresh_clicked);
    obs_properties_add_bool(props, "sound", "Enable sound");
    fill_camera_pick_list(pick, state_of(data));
    return props;
}

}  // namespace

bool on_refresh_clicked(obs_properties_t* props, obs_property_t*, void* data) {
    obs_property_t* pick = obs_properties_get(props, "pick");
    obs_property_list_clear(pick);
    fill_camera_pick_list(pick, state_of(data));
    return true;
}

ObsSourceInfo camera_source_info() {
    ObsSourceInfo info{};
    info.id = kCameraSourceId;
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC | OBS_SOURCE_DO_NOT_DUPLICATE;
    info.icon_type = OBS_ICON_TYPE_CAMERA;
    info.get_name = camera_get_name;
    info.create = camera_create;
    info.destroy = camera_destroy;
    info.get_defaults = camera_get_defaults;
    info.get_properties = camera_get_properties;
    info.update = camera_update;
    info.activate = camera_activate;
    info.deactivate = camera_deactivate;
    return info;
}

}  // namespace corvantine::plugin
