/*
 * Answers route questions over the browse list: whether an endpoint is blocked, which blocked
 * endpoints the list still shows, and which route reaches a camera id. None of these functions
 * takes the registry's lock; find_phone_route expects its caller to hold it.
 */
#include "plugin/direct/phone_registry.h"

#include <algorithm>

namespace corvantine::plugin {

bool is_blocked_endpoint(const std::vector<BlockedEndpoint>& blocked, const protocol::BrowsedCamera& camera) {
    return std::any_of(blocked.begin(), blocked.end(), [&](const BlockedEndpoint& b) {
        return b.ipv4 == camera.ipv4 && b.port == camera.port && b.camera_id == camera.camera_id;
    });
}

std::shared_ptr<PhoneRegistry> new_phone_registry() { return std::make_shared<PhoneRegistry>(); }

void keep_present_endpoints(std::vector<BlockedEndpoint>& blocked, const std::vector<protocol::BrowsedCamera>& list) {
    // A blocked endpoint stays only while some browse entry has the same address, port and camera
    // id.
    std::erase_if(blocked, [&](const BlockedEndpoint& b) {
        return std::none_of(list.begin(), list.end(), [&](const protocol::BrowsedCamera& camera) {
            return camera.ipv4 == b.ipv4 && camera.port == b.port && camera.camera_id == b.camera_id;
        });
    });
}

PhoneRoute find_phone_route(const PhoneRegistry& registry, const std::vector<protocol::BrowsedCamera>& list,
                            std::string_view camera_id) {
    for (const auto& [device_id, phone] : registry.cable_phones) {
        // The empty check stops a cable phone that named no camera from matching an empty camera
        // id.
        if (!phone.camera_id.empty() && phone.camera_id == camera_id) return CableRoute{device_id};
    }
    for (const protocol::BrowsedCamera& camera : list) {
        if (camera.camera_id == camera_id && !is_blocked_endpoint(registry.blocked, camera)) {
            return NetworkRoute{camera.ipv4, camera.port};
        }
    }
    return NotFound{};
}

}  // namespace corvantine::plugin
