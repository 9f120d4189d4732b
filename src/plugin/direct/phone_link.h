#pragma once
// One camera id's direct connection to its phone: what the registry, the cable
// follower and shut-down reach of it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/ws/socket.h"
#include "protocol/ws/ws_handshake.h"

namespace corvantine::plugin {

// A phone's connection over the cable, its upgrade request read and not yet answered.
struct PendingCable {
    protocol::Socket socket;
    protocol::UpgradeRequest request;
    std::uint64_t device_id = 0;
};

class PhoneLink {
public:
    explicit PhoneLink(std::string id) : camera_id(std::move(id)) {}
    PhoneLink(const PhoneLink&) = delete;
    PhoneLink& operator=(const PhoneLink&) = delete;

    const std::string camera_id;

    // Put there by the cable follower, taken by the link's connection.
    std::mutex pending_lock;
    std::optional<PendingCable> pending;

    // Set when the last watcher leaves and at shut-down; read without a lock.
    std::atomic<bool> stop{false};
};

}  // namespace corvantine::plugin
