#pragma once
// What Direct to OBS has learnt beyond the browse list: which phone on a cable
// is which camera, which browsed endpoints answered as another camera, and
// which links on Wi-Fi wait for their phone to come on the cable.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugin/direct/phone_link.h"
#include "protocol/browse/browsed_camera.h"

namespace corvantine::plugin {

// A browsed endpoint whose phone answered as another camera than the one it was browsed as.
struct BlockedEndpoint {
    std::array<std::uint8_t, 4> ipv4{};
    std::uint16_t port = 0;
    std::string camera_id;

    bool operator==(const BlockedEndpoint&) const = default;
};

// A phone on a cable as its last upgrade request named it; both empty when it named no camera.
struct CablePhone {
    std::string name;
    std::string camera_id;

    bool operator==(const CablePhone&) const = default;
};

// One lock over all of it.
struct PhoneRegistry {
    std::mutex lock;
    std::vector<BlockedEndpoint> blocked;
    std::map<std::uint64_t, CablePhone> cable_phones;  // by usbmux device id
    std::map<std::string, std::shared_ptr<PhoneLink>> cable_waiters;  // by camera id
};

std::shared_ptr<PhoneRegistry> new_phone_registry();

struct CableRoute {
    std::uint64_t device_id = 0;
    bool operator==(const CableRoute&) const = default;
};
struct NetworkRoute {
    std::array<std::uint8_t, 4> ipv4{};
    std::uint16_t port = 0;
    bool operator==(const NetworkRoute&) const = default;
};
struct NotFound {
    bool operator==(const NotFound&) const = default;
};
using PhoneRoute = std::variant<CableRoute, NetworkRoute, NotFound>;

// Whether the browsed entry's address, port and camera id are a blocked endpoint.
bool is_blocked_endpoint(const std::vector<BlockedEndpoint>& blocked, const protocol::BrowsedCamera& camera);

// Keeps, in order, the blocked endpoints the browse list still shows for the
// same camera id; an empty list unblocks everything.
void keep_present_endpoints(std::vector<BlockedEndpoint>& blocked, const std::vector<protocol::BrowsedCamera>& list);

// Cable first, then the first browse entry for the id that is not blocked.
// The registry's lock is held by the caller.
PhoneRoute find_phone_route(const PhoneRegistry& registry, const std::vector<protocol::BrowsedCamera>& list,
                            std::string_view camera_id);

}  // namespace corvantine::plugin
