#pragma once
// A loopback port that refuses connections: bound, never listening.

#include <gtest/gtest.h>
#include <winsock2.h>

#include <string>

#include "protocol/ws/socket.h"

namespace corvantine::test {

struct RefusingPort {
    // The test program's own sockets need Windows Sockets started, as the module's do.
    corvantine::protocol::Socket socket{
        (static_cast<void>(corvantine::protocol::ensure_winsock()), ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))};
    int port = 0;
    RefusingPort() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
        int length = sizeof at;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
        // Port 0 would make a test of a refused connection a test of a bad setting.
        EXPECT_NE(port, 0) << "no loopback port was bound";
    }
    std::string hub() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace corvantine::test
