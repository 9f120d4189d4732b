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
#include "plugin/hub/camera_list.h"
#include "plugin/lib/settings.h"
#include "plugin/direct/phone_queue.h"
#include "plugin/socket/hub_socket.h"
#include "protocol/ws/socket.h"

namespace corvantine::plugin {

class ConnectionSlot {
public:
    using Content = std::variant<std::monostate, protocol::Socket, std::shared_ptr<PhoneQueue>>;

private:
    friend void set_connection(ConnectionSlot&, Content);
    friend void mark_websocket(ConnectionSlot&, std::shared_ptr<WsWrites>);
    friend void set_request(ConnectionSlot&, std::optional<protocol::Socket>);
    friend void cut_connection(ConnectionSlot&);
    friend void clear_connection(ConnectionSlot&);
    friend bool connection_held(ConnectionSlot&);

    std::mutex lock_;
    Content content_;
    // Once the held socket carries a WebSocket: the lock of its writes, so
    // that a cut ends it with a Close frame between the worker's frames.
    std::shared_ptr<WsWrites> websocket_writing_;
    // A duplicate of the socket of a Tessary request the worker waits on
    // beside its connection (the camera list), cut with it.
    std::optional<protocol::Socket> request_;
};

// Replaces the content; the previous socket duplicate is closed, a previous queue released.
void set_connection(ConnectionSlot& slot, ConnectionSlot::Content content);
// The held socket now carries a WebSocket whose frames are written under `writing`.
void mark_websocket(ConnectionSlot& slot, std::shared_ptr<WsWrites> writing);
// Holds (or, with nothing, closes) the duplicate of a request's socket.
void set_request(ConnectionSlot& slot, std::optional<protocol::Socket> request);
// Shuts a held socket down in both directions (its reader wakes with a failure),
// after a Close frame (1000) when it carries a WebSocket that no frame is being
// written on, or interrupts a held queue (its reader wakes with nothing); a
// request's socket is shut down too. The content stays. Never waits for the worker.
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

// Opens the hub socket, with a duplicate of it in the slot from the moment its
// TCP connection stands, so that a cut ends the handshake too. Nothing when
// the source stopped or its settings changed meanwhile (the connection is
// closed again); the failure otherwise.
Result<std::optional<HubSocket>, HubOpenFailure> connect_and_register(SlotOwner owner, const std::string& url,
                                                                      const std::string& key,
                                                                      std::uint64_t generation);

// Tessary's camera list, its socket's duplicate held in the slot while the
// answer is awaited; a cut or a source no longer current ends the wait.
Result<CameraList, std::string> fetch_camera_list_cuttable(SlotOwner owner, const SourceSettings& settings,
                                                           std::uint64_t generation);

}  // namespace corvantine::plugin
