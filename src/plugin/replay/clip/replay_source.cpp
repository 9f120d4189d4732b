#include "plugin/replay/clip/replay_source.h"

#include <string>

#include "plugin/lib/log.h"
#include "plugin/lib/status_text.h"
#include "plugin/replay/clip/replay_worker.h"
#include "plugin/worker/source_worker.h"

namespace corvantine::plugin {

namespace {

void replay_tick(void* data, float) {
    auto* source = static_cast<ReplaySourceData*>(data);
    output_due_picture(source->state->output, obs_get_video_frame_time(), obs_get_frame_interval_ns());
}

const char* replay_get_name(void*) { return "Corvantine Replay"; }

void replay_get_defaults(obs_data_t* settings) {
    for (const char* key : {"hub", "key", "meet", "platform"}) obs_data_set_default_string(settings, key, "");
    obs_data_set_default_string(settings, "version", "1.1.0");
}

void* replay_create(obs_data_t* settings, obs_source_t* source) {
    SourceSettings read = read_replay_settings(settings);
    obs_source_set_async_unbuffered(source, true);
    auto state = std::make_shared<ReplayState>(source, obs_get_frame_interval_ns() / 1000, std::move(read));
    std::optional<std::thread> worker = start_source_worker(replay_thread_main, state);
    auto* data = new ReplaySourceData{std::move(state), replay_tick, std::move(worker)};
    obs_add_tick_callback(data->tick, data);
    return data;
}

void replay_destroy(void* data) {
    auto* source = static_cast<ReplaySourceData*>(data);
    obs_remove_tick_callback(source->tick, source);
    stop_source_worker(*source->state, source->worker);
    delete source;
}

void replay_update(void* data, obs_data_t* settings) {
    auto* source = static_cast<ReplaySourceData*>(data);
    apply_replay_settings(*source->state, read_replay_settings(settings));
    if (source->worker) source->state->park.unpark();
}

obs_properties_t* replay_get_properties(void* data) {
    if (data != nullptr) {
        ReplayState& state = *static_cast<ReplaySourceData*>(data)->state;
        set_status_text(state.source, replay_status_text(state));
    }
    obs_properties_t* props = obs_properties_create();
    obs_properties_add_text(props, "status", "Status", OBS_TEXT_INFO);
    return props;
}

}  // namespace

ObsSourceInfo replay_source_info() {
    ObsSourceInfo info{};
    info.id = kReplaySourceId;
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC | OBS_SOURCE_DO_NOT_DUPLICATE;
    info.icon_type = OBS_ICON_TYPE_MEDIA;
    info.get_name = replay_get_name;
    info.create = replay_create;
    info.destroy = replay_destroy;
    info.get_defaults = replay_get_defaults;
    info.get_properties = replay_get_properties;
    info.update = replay_update;
    return info;
}

}  // namespace corvantine::plugin
