#include "loopback.h"

#include <gtest/gtest.h>

namespace corvantine::test {

Loopback::Loopback() {
    EXPECT_TRUE(protocol::ensure_winsock().has_value());
    listener_ = protocol::Socket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_.get(), 16), 0);
    auto local = listener_.local_address();
    EXPECT_TRUE(local.has_value());
    if (local) port_ = local->port();
}

protocol::SocketAddress Loopback::address() const {
    auto resolved = protocol::resolve_host_port(authority(), std::chrono::steady_clock::now() + std::chrono::seconds(2));
    EXPECT_TRUE(resolved.has_value() && !resolved->empty());
    return resolved && !resolved->empty() ? resolved->front() : protocol::SocketAddress{};
}

protocol::Socket Loopback::accept() const { return protocol::Socket(::accept(listener_.get(), nullptr, nullptr)); }

std::pair<protocol::Socket, protocol::Socket> Loopback::pair() const {
    auto dialed = protocol::Socket::connect(address(), std::chrono::seconds(2));
    EXPECT_TRUE(dialed.has_value());
    protocol::Socket accepted = accept();
    return {dialed ? std::move(*dialed) : protocol::Socket(), std::move(accepted)};
}

}  // namespace corvantine::test
