#include "plugin/source/camera_status.h"

#include "plugin/hub/fetch_camera_list.h"
#include "plugin/hub/refusal_text.h"
#include "plugin/hub/waiting_text.h"

namespace corvantine::plugin {

bool shown_recently(const ConnectionStatus& status, std::uint64_t now_us) {
    return status.last_shown && now_us < *status.last_shown + kRecentUs;
}

std::string camera_status_text(const CameraSettings& settings, const CameraListSnapshot* snapshot,
                               const ConnectionStatus& connection) {
    if (settings.role.empty() && settings.camera.empty()) return "No camera chosen";
    if (connection.recent) return "Live";
    if (connection.error) return *connection.error;
    if (connection.allow_pending) return "Waiting for Allow on " + *connection.allow_pending;
    const bool hub_named = !settings.hub.empty() || !settings.key.empty() || !settings.meet.empty();
    const bool list_failed = snapshot != nullptr && snapshot->list_failed();
    if (hub_named && (list_failed || connection.hub_failing)) {
        // Tessary that answered with a refusal says why; only a connection that failed is not answering.
        if (connection.hub_failing) {
            return connection.hub_refusal ? *connection.hub_refusal : std::string("Tessary isn't answering");
        }
        if (const auto refused = camera_list_refusal(std::get<std::string>(snapshot->tessary))) {
            return refusal_text(*refused);
        }
        return "Tessary isn't answering";
    }
    const CameraList* list = snapshot != nullptr ? snapshot->list() : nullptr;
    if (!settings.role.empty()) {
        if (list == nullptr) return waiting_text(std::nullopt);
        for (const HubRole& role : list->roles) {
            if (role.role != settings.role || !role.cameraId) continue;
            return waiting_text(role.name);
        }
        return "No camera has this role";
    }
    std::optional<std::string> name;
    if (list != nullptr) {
        for (const HubCamera& camera : list->cameras) {
            if (camera.id == settings.camera) {
                if (!camera.name.empty()) name = camera.name;
                break;
            }
        }
    }
    if (!name && snapshot != nullptr) {
        for (const DirectPhone& phone : snapshot->phones) {
            if (phone.camera_id == settings.camera) {
                name = phone.name;
                break;
            }
        }
    }
    return waiting_text(name);
}

}  // namespace corvantine::plugin
