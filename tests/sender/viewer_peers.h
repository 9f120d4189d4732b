#pragma once
// Viewers that dial a camera sender's listener, played by viewer_standin.py,
// and the sender they dial.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"
#include "sender/sender_peer.h"

namespace corvantine::test {

// A TCP port that was free a moment ago.
inline std::uint16_t free_port() {
    (void)protocol::ensure_winsock();
    protocol::Socket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    auto local = probe.local_address();
    return local ? local->port() : 0;
}

// Whether a socket of this computer holds the port: a bind to it is refused.
inline bool port_held(std::uint16_t port) {
    protocol::Socket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
}

// A sender that listens on a free port, with a stream configuration and no hub.
// It listens on a thread of its own; the test goes on once it does, so that
// viewers dial a listening camera. (A probe that binds the port first makes the
// sender's bind wait for its next try.)
struct ListeningSender {
    explicit ListeningSender(protocol::SenderConfig config = test_sender_config(), bool with_config = true)
        : port(free_port()) {
        config.listen_port = port;
        sender.emplace(spawn_sender(config));
        if (with_config) sender->set_stream_config(test_stream_config());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!port_held(port) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::uint16_t port;
    std::optional<protocol::CameraSender> sender;
};

class Viewers {
public:
    explicit Viewers(std::uint16_t camera_port)
        : peer_({CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/viewer_standin.py", std::to_string(camera_port)},
                true) {}

    void dial(const std::string& name, const std::string& kind, nlohmann::json extra = nlohmann::json::object(),
              bool remote = false) {
        extra["cmd"] = "dial";
        extra["name"] = name;
        extra["as"] = kind;
        extra["remote"] = remote;
        peer_.write_line(extra.dump());
    }
    void obs(const std::string& name, const std::string& id, bool remote = false) {
        dial(name, "obs", {{"obs_name", "Desk " + name}, {"obs_id", id}}, remote);
    }
    void send_byte(const std::string& name) { peer_.write_line(nlohmann::json{{"cmd", "send_byte"}, {"name", name}}.dump()); }

    // The first event of this viewer and kind not yet taken (waiting for it when
    // needed, under a bound that a loaded machine meets); nothing when the time runs out.
    std::optional<nlohmann::json> take(const std::string& name, const std::string& kind,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)["name"] == name && (*it)["event"] == kind) {
                    nlohmann::json found = *it;
                    events_.erase(it);
                    return found;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = peer_.read_line(left);
            if (!line) return std::nullopt;
            events_.push_back(nlohmann::json::parse(*line));
        }
    }
    // The next binary message of this type that reached the viewer.
    std::optional<nlohmann::json> take_message(const std::string& name, int type,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto message = take(name, "message", std::max(left, std::chrono::milliseconds(0)));
            if (!message) return std::nullopt;
            if ((*message)["type"] == type) return message;
        }
    }
    // Whether an event of this viewer and kind came, without waiting for more.
    bool seen(const std::string& name, const std::string& kind) {
        while (auto line = peer_.read_line(std::chrono::milliseconds(1))) events_.push_back(nlohmann::json::parse(*line));
        for (const auto& event : events_) {
            if (event["name"] == name && event["event"] == kind) return true;
        }
        return false;
    }

private:
    PeerProcess peer_;
    std::vector<nlohmann::json> events_;
};

inline constexpr int kHelloType = 1;
inline constexpr int kStreamConfigType = 2;

}  // namespace corvantine::test
