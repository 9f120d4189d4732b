#include "plugin/send/filter/send_filter.h"

#include <system_error>
#include <utility>

#include <obs-module.h>

#include "common/thread_name.h"
#include "plugin/lib/log.h"
#include "common/obs_gaps.h"
#include "plugin/lib/settings.h"
#include "plugin/lib/status_text.h"
#include "plugin/send/filter/send_status.h"
#include "plugin/send/filter/sender_registry.h"
#include "protocol/wire/utf8.h"

namespace corvantine::send {

namespace {

std::string lossy_or_empty(const char* text) { return text != nullptr ? protocol::utf8_lossy(text) : std::string(); }

const char* send_get_name(void*) { return "Send to Corvantine"; }

void send_enable_changed(void* data, calldata_t*) {
    auto* filter = static_cast<SendFilterData*>(data);
    registry_refresh_enabled(filter, filter->filter);
}

void send_parent_name_changed(void* data, calldata_t* calldata) {
    auto* state = static_cast<SendState*>(data);
    const char* name = nullptr;
    if (calldata_get_string(calldata, "new_name", &name) && name != nullptr) {
        std::lock_guard<std::mutex> hold(state->name_lock);
        state->parent_name = protocol::utf8_lossy(name);
    }
    state->settings_generation.fetch_add(1);
}

void* send_create(obs_data_t* settings, obs_source_t* filter) {
    const auto* type = static_cast<const SendFilterType*>(obs_source_get_type_data(filter));
    auto* data = new SendFilterData{filter, *type, {}, plugin::get_setting_string(settings, "hub"),
                                    plugin::get_setting_string(settings, "hub_id"), {}, {}};
    signal_handler_connect(obs_source_get_signal_handler(filter), "enable", send_enable_changed, data);
    return data;
}

void send_get_defaults(obs_data_t* settings) {
    obs_data_set_default_string(settings, "hub", "");
    obs_data_set_default_string(settings, "hub_id", "");
    obs_data_set_default_string(settings, "version", "1.1.0");
}

void send_update(void* data, obs_data_t* settings) {
    auto* filter = static_cast<SendFilterData*>(data);
    std::lock_guard<std::mutex> hold(filter->lock);
    filter->hub = plugin::get_setting_string(settings, "hub");
    filter->hub_id = plugin::get_setting_string(settings, "hub_id");
    if (!filter->attachment) return;
    SendState& state = *filter->attachment->state;
    std::lock_guard<std::mutex> settings_hold(state.settings_lock);
    if (state.hub != filter->hub || state.hub_id != filter->hub_id) {
        state.hub = filter->hub;
        state.hub_id = filter->hub_id;
        state.settings_generation.fetch_add(1);
    }
}

obs_properties_t* send_get_properties(void* data) {
    auto* filter = static_cast<SendFilterData*>(data);
    if (filter != nullptr) {
        std::shared_ptr<SendState> state;
        {
            std::lock_guard<std::mutex> hold(filter->lock);
            if (filter->attachment) state = filter->attachment->state;
        }
        plugin::set_status_text(filter->filter, state ? send_status_snapshot(*state) : std::string());
    }
    obs_properties_t* props = obs_properties_create();
    obs_properties_add_text(props, "status", "Status", OBS_TEXT_INFO);
    return props;
}

void send_video_render(void* data, gs_effect_t*) {
    obs_source_skip_video_filter(static_cast<SendFilterData*>(data)->filter);
}

gs_color_space send_video_get_color_space(void* data, size_t count, const gs_color_space* preferred_spaces) {
    obs_source_t* target = obs_filter_get_target(static_cast<SendFilterData*>(data)->filter);
    return obs_source_get_color_space(target, count, preferred_spaces);
}

// Under the filter lock: the attachment undone in the order that leaves no
// callback pointing at it, the worker told to stop and woken.
void detach(SendFilterData& filter) {
    SendAttachment attachment = std::move(*filter.attachment);
    filter.attachment.reset();
    SendState& state = *attachment.state;
    state.stop.store(true);
    registry_remove(&filter);
    obs_remove_main_rendered_callback(send_main_rendered, attachment.capture.get());
    if (attachment.sound_callback_added) {
        obs_source_remove_audio_capture_callback(attachment.parent, filter.type.capture_sound, &state);
    }
    signal_handler_disconnect(obs_source_get_signal_handler(attachment.parent), "rename", send_parent_name_changed,
                              &state);
    obs_enter_graphics();
    for (auto& pending : attachment.capture->pending) pending.reset();
    release_draw_resources(*attachment.capture);
    obs_leave_graphics();
    attachment.capture.reset();
    state.park.unpark();
}

void send_destroy(void* data) {
    auto* filter = static_cast<SendFilterData*>(data);
    signal_handler_disconnect(obs_source_get_signal_handler(filter->filter), "enable", send_enable_changed, filter);
    std::optional<std::thread> worker;
    {
        std::lock_guard<std::mutex> hold(filter->lock);
        // An OBS that destroys an attached filter: its worker still stops and its
        // capture still leaves the graphics thread.
        if (filter->attachment) detach(*filter);
        worker = std::move(filter->worker);
        filter->worker.reset();
    }
    if (worker) worker->join();
    delete filter;
}

struct AudioFormat {
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
};

AudioFormat obs_audio_format() {
    AudioFormat format;
    obs_audio_info info{};
    if (obs_get_audio_info(&info)) {
        if (info.samples_per_sec != 0) format.rate = info.samples_per_sec;
        format.channels = info.speakers == SPEAKERS_MONO ? 1 : 2;
    }
    return format;
}

}  // namespace

void send_filter_add(void* data, obs_source_t* parent) {
    auto* filter = static_cast<SendFilterData*>(data);
    std::lock_guard<std::mutex> hold(filter->lock);
    if (filter->attachment) return;
    if (filter->worker) {
        filter->worker->join();
        filter->worker.reset();
    }
    std::string parent_name = lossy_or_empty(obs_source_get_name(parent));
    std::string uuid = lossy_or_empty(obs_source_get_uuid(parent));
    auto state = std::make_shared<SendState>(obs_source_get_weak_source(filter->filter), filter->hub, filter->hub_id,
                                             std::move(parent_name));
    const AudioFormat audio = obs_audio_format();

    SendAttachment attachment;
    attachment.parent = parent;
    attachment.state = state;
    attachment.capture = std::make_unique<SendCapture>(parent, state);
    signal_handler_connect(obs_source_get_signal_handler(parent), "rename", send_parent_name_changed, state.get());
    if (filter->type.capture_sound != nullptr && (obs_source_get_output_flags(parent) & 0x42) == 0x02) {
        state->parent_has_sound = true;
        obs_source_add_audio_capture_callback(parent, filter->type.capture_sound, state.get());
        attachment.sound_callback_added = true;
    }
    obs_add_main_rendered_callback(send_main_rendered, attachment.capture.get());
    registry_add(filter, filter->filter, parent, state);
    filter->attachment = std::move(attachment);

    // Started once the registry has placed the filter, so its first status is
    // never a passing "Off".
    try {
        filter->worker = std::thread(
            [main = filter->type.worker_main](std::string id, std::shared_ptr<SendState> shared, std::uint32_t rate,
                                              std::uint32_t channels) {
                name_this_thread("corvantine-send");
                main(std::move(id), std::move(shared), rate, channels);
            },
            std::move(uuid), state, audio.rate, audio.channels);
    } catch (const std::system_error& refused) {
        plugin::log_to_obs(LOG_ERROR, "Send to Corvantine: could not start: " + refused.code().message());
        detach(*filter);
    }
}

void send_filter_remove(void* data, obs_source_t*) {
    auto* filter = static_cast<SendFilterData*>(data);
    std::lock_guard<std::mutex> hold(filter->lock);
    if (!filter->attachment) return;
    detach(*filter);
}

ObsSourceInfo send_filter_info(const SendFilterType* type) {
    ObsSourceInfo info{};
    info.id = kSendFilterId;
    info.type = OBS_SOURCE_TYPE_FILTER;
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB;
    info.type_data = const_cast<SendFilterType*>(type);
    info.get_name = send_get_name;
    info.create = send_create;
    info.destroy = send_destroy;
    info.get_defaults = send_get_defaults;
    info.get_properties = send_get_properties;
    info.update = send_update;
    info.video_render = send_video_render;
    info.filter_remove = send_filter_remove;
    info.video_get_color_space = send_video_get_color_space;
    info.filter_add = send_filter_add;
    return info;
}

}  // namespace corvantine::send
