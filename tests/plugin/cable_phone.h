#pragma once
// The phone stand-in (tests/peers/phone_standin.py) as a cable follower's
// tests dial it, serving every connection it is dialed on.

#include <winsock2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol/ws/socket.h"
#include "protocol/usbmux/usbmux_events.h"
#include "support/peer_process.h"

namespace corvantine::test {

// The phone stand-in, serving every connection it is dialed on.
class PhoneStandin {
public:
    explicit PhoneStandin(const std::string& id = "cam-1", const std::string& name = "Gym A")
        : process_({CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/phone_standin.py", "--id", id, "--name",
                    name, "--width", "320", "--height", "180", "--fps", "10", "--seconds", "1", "--no-sound",
                    "--clip-cache", std::string(CORVANTINE_BUILD_DIR) + "/phone-clips"}) {
        if (const auto first = next("listening")) port_ = (*first)["port"].get<int>();
    }
    int port() const { return port_; }
    corvantine::protocol::Socket dial() const {
        corvantine::protocol::SocketAddress at = corvantine::protocol::usbmux_service_address();
        reinterpret_cast<sockaddr_in*>(&at.storage)->sin_port = htons(static_cast<std::uint16_t>(port_));
        auto socket = corvantine::protocol::Socket::connect(at, std::chrono::seconds(5));
        return socket ? std::move(*socket) : corvantine::protocol::Socket{};
    }
    // The next record of the event (of any connection), skipping others.
    std::optional<nlohmann::json> next(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return corvantine::test::next_event(process_, event, timeout);
    }

private:
    PeerProcess process_;
    int port_ = 0;
};

}  // namespace corvantine::test
