#pragma once
// A loopback port that listens and never answers.

#include <winsock2.h>

#include <cstdint>
#include <string>

#include "protocol/ws/socket.h"

namespace corvantine::test {

// A port that takes connections and never answers: a dial stays in its handshake.
// A test that must know when the module's request has come accepts it itself.
struct SilentPort {
    protocol::Socket listener{(static_cast<void>(protocol::ensure_winsock()), ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))};
    int port = 0;
    SilentPort() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(listener.get(), 8);
        int length = sizeof at;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
    }
    std::string hub() const { return "http://127.0.0.1:" + std::to_string(port); }
    // The next connection, once its whole request head has come; never answered.
    protocol::Socket accept_request() {
        auto ready = listener.wait_readable(10000);
        if (!ready || !*ready) return protocol::Socket();
        protocol::Socket accepted(::accept(listener.get(), nullptr, nullptr));
        std::string head;
        std::uint8_t buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto readable = accepted.wait_readable(10000);
            if (!readable || !*readable) return protocol::Socket();
            auto got = accepted.read(buffer);
            if (!got || *got == 0) return protocol::Socket();
            head.append(reinterpret_cast<const char*>(buffer), *got);
        }
        return accepted;
    }
};

}  // namespace corvantine::test
