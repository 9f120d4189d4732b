#pragma once
// The connection a source's worker is blocked on, held so that OBS's thread can
// cut it: a duplicate of the hub socket, the queue a phone link feeds, or nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "plugin/direct/phone_queue.h"
#include "plugin/socket/hub_socket.h"
#include "protocol/ws/socket.h"

namespace corvantine::plugin {

class ConnectionSlot {
public:
    using Content = std::variant<std::monostate, protocol::Socket, std::shared_ptr<PhoneQueue>>;

private:
    friend void set_connection(ConnectionSlot&, Content);
    friend void cut_connection(ConnectionSlot&);
    friend void clear_connection(ConnectionSlot&);
    friend bool connection_held(ConnectionSlot&);

    std::mutex lock_;
    Content content_;
};

// Replaces the content; the previous socket duplicate is closed, a previous queue released.
void set_connection(ConnectionSlot& slot, ConnectionSlot::Content content);
// Shuts a held socket down in both directions (its reader wakes with a failure)
// or interrupts a held queue (its reader wakes with nothing); the content
// stays. Never waits for the worker.
void cut_connection(ConnectionSlot& slot);
// Closes what the slot holds and leaves it empty.
void clear_connection(ConnectionSlot& slot);
// Whether the slot holds a connection now.
bool connection_held(ConnectionSlot& slot);

// What connect_and_register needs of a source: its slot, its stop flag and its
// settings generation, both read without a lock.
struct SlotOwner {
    ConnectionSlot& slot;
    const std::atomic<bool>& stopping;
    const std::atomic<std::uint64_t>& generation;
};

// Opens the hub socket and registers a duplicate of it in the slot. Nothing
// when the source stopped or its settings changed meanwhile (the connection is
// closed again); the failure text otherwise.
Result<std::optional<HubSocket>, std::string> connect_and_register(SlotOwner owner, const std::string& url,
                                                                   const std::string& key, std::uint64_t generation);

}  // namespace corvantine::plugin
