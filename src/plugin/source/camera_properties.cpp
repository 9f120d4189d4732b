#include "plugin/source/camera_properties.h"

#include "plugin/direct/direct_phones.h"
#include "plugin/hub/fetch_camera_list.h"
#include "plugin/lib/log.h"
#include "plugin/lib/status_text.h"

namespace corvantine::plugin {

namespace {

// A NUL byte would cut the text short in OBS: such a text is added empty.
const char* whole_or_empty(const std::string& text) {
    return text.find('\0') == std::string::npos ? text.c_str() : "";
}

}  // namespace

CameraPropertiesData camera_properties_data(CameraState* state) {
    CameraSettings settings;
    std::uint64_t generation = 0;
    if (state != nullptr) std::tie(settings, generation) = snapshot_camera_settings(*state);

    std::vector<DirectPhone> phones;
    if (const auto direct = start_direct_once()) {
        start_cable_follower(*direct);
        phones = list_direct_phones(*direct);
    }

    auto list = fetch_camera_list(settings);
    if (list && (list->cameras_left_out != 0 || list->roles_left_out != 0)) {
        log_to_obs(LOG_INFO, "Tessary listed " + std::to_string(list->cameras.size() + list->cameras_left_out) +
                                 " cameras and " + std::to_string(list->roles.size() + list->roles_left_out) +
                                 " roles; the first " + std::to_string(kCameraListEntryLimit) +
                                 " of each are offered and the rest were left out");
    }
    CameraPropertiesData data;
    data.entries = build_camera_choices(settings, list ? &*list : nullptr, phones);
    CameraListSnapshot snapshot{list ? std::variant<CameraList, std::string>(std::move(*list))
                                     : std::variant<CameraList, std::string>(std::move(list.error())),
                                std::move(phones)};
    if (state == nullptr) {
        data.status_text = camera_status_text(settings, &snapshot, ConnectionStatus{});
        return data;
    }

    std::optional<std::string> line;
    {
        std::lock_guard<std::mutex> hold(state->status_lock);
        if (state->outdated(generation)) {
            data.status_text = state->status.text;
            return data;
        }
        reset_camera_choice(state->status, generation);
        const std::string* failure = std::get_if<std::string>(&snapshot.tessary);
        const bool hub_named = !settings.hub.empty() || !settings.key.empty() || !settings.meet.empty();
        if (failure != nullptr && hub_named) {
            const auto& stored = state->status.snapshot;
            const std::string* stored_failure = stored ? std::get_if<std::string>(&stored->tessary) : nullptr;
            const std::string name = log_name(settings, state->source);
            // The worker may have logged the same failure already.
            if ((stored_failure == nullptr || *stored_failure != *failure) &&
                claim_failure_line(state->status, name, *failure)) {
                line = name + ": " + *failure;
            }
        }
        state->status.snapshot = std::move(snapshot);
        refresh_camera_status(state->status, settings);
        data.status_text = state->status.text;
    }
    if (line) log_to_obs(LOG_INFO, *line);
    return data;
}

void fill_camera_pick_list(obs_property_t* list, CameraState* state) {
    const CameraPropertiesData data = camera_properties_data(state);
    for (const CameraChoice& entry : data.entries) {
        obs_property_list_add_string(list, whole_or_empty(entry.label), whole_or_empty(entry.value));
    }
    if (state != nullptr) set_status_text(state->source, data.status_text);
}

bool on_pick_modified(obs_properties_t*, obs_property_t*, obs_data_t* settings) {
    if (obs_data_has_user_value(settings, "pick")) {
        const auto [role, camera] = parse_camera_choice(get_setting_string(settings, "pick"));
        const std::pair<const char*, const std::string*> keys[] = {{"role", &role}, {"camera", &camera}};
        for (const auto& [key, text] : keys) {
            if (!text->empty()) {
                obs_data_set_string(settings, key, text->c_str());
            } else {
                obs_data_unset_user_value(settings, key);
            }
        }
        obs_data_unset_user_value(settings, "pick");
    }
    const CameraSettings chosen = read_camera_settings(settings);
    std::string shown;
    if (!chosen.role.empty()) {
        shown = "role:" + chosen.role;
    } else if (!chosen.camera.empty()) {
        shown = "camera:" + chosen.camera;
    }
    obs_data_set_default_string(settings, "pick", shown.c_str());
    return false;
}

}  // namespace corvantine::plugin
