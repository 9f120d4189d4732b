#pragma once
// A listening socket on 127.0.0.1 with an ephemeral port, for tests that play
// the other end of a connection.

#include <string>

#include "protocol/ws/socket.h"

namespace corvantine::test {

class Loopback {
public:
    Loopback();
    std::uint16_t port() const { return port_; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    protocol::SocketAddress address() const;
    // Waits for the next connection.
    protocol::Socket accept() const;
    // A connected pair: [first] dialed here, [second] accepted.
    std::pair<protocol::Socket, protocol::Socket> pair() const;

private:
    protocol::Socket listener_;
    std::uint16_t port_ = 0;
};

}  // namespace corvantine::test
