/*
 * Builds a connected loopback TCP pair by dialing one listener, created once per process, and
 * accepting that call; any failure aborts.
 */
#pragma once
// A connected loopback pair for targets that read through a real socket.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "protocol/ws/socket.h"

namespace corvantine::fuzz {

inline std::pair<protocol::Socket, protocol::Socket> socket_pair() {
    // Static, so Winsock start-up, bind and listen happen only on the first call.
    static protocol::Socket listener = [] {
        if (!protocol::ensure_winsock()) std::abort();
        protocol::Socket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port left zero, so the system picks one; local_address reads it back.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        if (listen(s.get(), 16) != 0) std::abort();
        return s;
    }();
    auto local = listener.local_address();
    if (!local) std::abort();
    auto dialed = protocol::Socket::connect(*local, std::chrono::seconds(2));
    if (!dialed) std::abort();
    // The dialed connection waits in the backlog until accepted here.
    protocol::Socket accepted(accept(listener.get(), nullptr, nullptr));
    if (!accepted.valid()) std::abort();
    return {std::move(*dialed), std::move(accepted)};
}

}  // namespace corvantine::fuzz
