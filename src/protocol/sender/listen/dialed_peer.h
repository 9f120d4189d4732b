#pragma once
// What the direct-mode listener leaves in the sender's state for the
// `camera-sender` thread: viewers who dialed the camera, and hub connections.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/sender/sender_types.h"
#include "protocol/ws/socket.h"

namespace corvantine::protocol {

// A viewer that passed the upgrade with an OBS identity. Dropped while it
// still holds its socket, it shuts the connection down both ways and closes it.
struct DialedPeer {
    DialedPeer(std::string name, std::string id, std::uint64_t serial, Socket socket, bool local)
        : name(std::move(name)), id(std::move(id)), serial(serial), socket(std::move(socket)), local(local) {}
    DialedPeer(DialedPeer&&) noexcept = default;
    DialedPeer& operator=(DialedPeer&& other) noexcept {
        if (this != &other) {
            cut();
            name = std::move(other.name);
            id = std::move(other.id);
            serial = other.serial;
            socket = std::move(other.socket);
            local = other.local;
        }
        return *this;
    }
    ~DialedPeer() { cut(); }

    std::string name;  // from "corvantine-obs", decoded
    std::string id;    // from "corvantine-obs-id"
    std::uint64_t serial = 0;
    Socket socket;
    bool local = false;

private:
    void cut() {
        if (socket.valid()) (void)socket.shutdown(SD_BOTH);
        socket.reset();
    }
};

// A connection that Tessary on this computer made to the listener.
struct HubHandover {
    Socket socket;
    std::optional<std::string> hub_name;
};

// The hub watcher's connection to the paired hub, with what it was dialed for.
struct DialedHub {
    Socket socket;
    HubTarget target;
    std::optional<std::string> hub_name;
};

// A second handle of one accepted socket, one per live `camera-sender-dialed`.
struct TrackedSocket {
    std::uint64_t serial = 0;
    Socket handle;
};

// Who the live connection belongs to.
struct DirectPeerIdentity {
    std::string name;
    std::string id;
    bool local = false;
};
enum class LiveConnection {
    none,       // no connection taken since the last one ended
    hub,        // the live connection has no direct peer (the hub's, or one the sender dialed)
    direct,     // a direct peer's connection: see the identity
};

// How the live direct peer is to be ended.
struct CloseRequest {
    enum Kind { none, end, code } kind = none;
    std::uint16_t close_code = 0;
};

}  // namespace corvantine::protocol
