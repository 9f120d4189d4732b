#pragma once
// One camera id's direct connection to its phone: the state its watchers read,
// their queues, and what the registry, the cable follower and shut-down reach of it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugin/direct/phone_queue.h"
#include "protocol/ws/socket.h"
#include "protocol/ws/ws_handshake.h"

namespace corvantine::plugin {

// A phone's connection over the cable, its upgrade request read and not yet answered.
struct PendingCable {
    protocol::Socket socket;
    protocol::UpgradeRequest request;
    std::uint64_t device_id = 0;
};

// What the watchers of a link see of it.
struct PhoneLinkState {
    struct Dialing {
        bool operator==(const Dialing&) const = default;
    };
    struct AwaitingAllow {
        std::shared_ptr<const std::string> phone_name;
        bool operator==(const AwaitingAllow& other) const { return same_text(phone_name, other.phone_name); }
    };
    struct Streaming {
        bool operator==(const Streaming&) const = default;
    };
    struct Ended {
        std::shared_ptr<const std::string> reason;  // none when the link ended before any hello
        bool operator==(const Ended& other) const { return same_text(reason, other.reason); }
    };
    using Value = std::variant<Dialing, AwaitingAllow, Streaming, Ended>;

    Value value = Dialing{};

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    // The same kind and the same text.
    bool operator==(const PhoneLinkState&) const = default;

private:
    static bool same_text(const std::shared_ptr<const std::string>& a, const std::shared_ptr<const std::string>& b) {
        if (!a || !b) return !a && !b;
        return *a == *b;
    }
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

    // The state lock, over everything below it. Taken after the direct lock
    // and before any queue's lock.
    std::mutex state_lock;
    PhoneLinkState state;
    std::vector<std::shared_ptr<PhoneQueue>> watchers;
    PhoneMessage configuration;  // the phone's latest stream configuration, raw
    bool new_watcher = false;
    bool ended = false;

    // Set when the last watcher leaves and at shut-down; read without a lock.
    std::atomic<bool> stop{false};
};

// Under the state lock: the new state, and every watcher's queue interrupted so
// that its watcher reads the change at once.
void set_link_state(PhoneLink& link, PhoneLinkState state);

// Under the state lock: an ended link closes the queue at once; a link holding
// a stream configuration raises its new-watcher flag (a key frame is asked for).
void add_link_watcher(PhoneLink& link, const std::shared_ptr<PhoneQueue>& queue);

}  // namespace corvantine::plugin
