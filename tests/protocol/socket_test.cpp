// The owned socket: dialing, whole reads and writes, time-outs and the
// duplicate handle that cuts a connection from another thread.

#include "common/sdk_gaps.h"
#include "protocol/ws/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

using corvantine::protocol::IoErrorKind;
using corvantine::protocol::resolve_host_port;
using corvantine::protocol::Socket;
using namespace std::chrono_literals;

TEST(ResolveHostPort, NeedsAPortAndTakesTheFirstAddress) {
    auto v4 = resolve_host_port("127.0.0.1:1432");
    ASSERT_TRUE(v4.has_value() && v4->has_value());
    EXPECT_EQ((*v4)->to_string(), "127.0.0.1:1432");
    auto v6 = resolve_host_port("[::1]:80");
    ASSERT_TRUE(v6.has_value() && v6->has_value());
    EXPECT_EQ((*v6)->to_string(), "[::1]:80");
    for (const char* none : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x1", ":80", "[::1]", "[::1]80"}) {
        auto result = resolve_host_port(none);
        ASSERT_TRUE(result.has_value()) << none;
        EXPECT_FALSE(result->has_value()) << none;
    }
}

TEST(Socket, RefusedConnectionHasItsKindAndSystemText) {
    corvantine::protocol::SocketAddress closed;
    {
        corvantine::test::Loopback gone;
        closed = gone.address();
    }
    auto result = Socket::connect(closed, 2s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoErrorKind::ConnectionRefused);
    EXPECT_EQ(result.error().text,
              "No connection could be made because the target machine actively refused it. (os error 10061)");
    EXPECT_EQ(Socket::connect(closed, 0ms).error().kind, IoErrorKind::InvalidInput);
}

TEST(Socket, WholeTransfersAndTheEndInsideOne) {
    corvantine::test::Loopback loopback;
    auto [dialed, accepted] = loopback.pair();
    std::vector<std::uint8_t> big(3 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    std::thread writer([&] { EXPECT_TRUE(dialed.write_all(big).has_value()); });
    std::vector<std::uint8_t> got(big.size());
    ASSERT_TRUE(accepted.read_exact(got).has_value());
    writer.join();
    EXPECT_EQ(got, big);

    ASSERT_TRUE(dialed.write_all(std::vector<std::uint8_t>{1, 2}).has_value());
    ASSERT_TRUE(dialed.shutdown(SD_SEND).has_value());
    std::vector<std::uint8_t> three(3);
    auto short_read = accepted.read_exact(three);
    ASSERT_FALSE(short_read.has_value());
    EXPECT_EQ(short_read.error().kind, IoErrorKind::UnexpectedEnd);
}

TEST(Socket, ReadTimeOutIsThePlatformsAndZeroIsRefused) {
    corvantine::test::Loopback loopback;
    auto [dialed, accepted] = loopback.pair();
    EXPECT_EQ(accepted.set_read_timeout(0ms).error().kind, IoErrorKind::InvalidInput);
    ASSERT_TRUE(accepted.set_read_timeout(50ms).has_value());
    std::uint8_t byte;
    auto read = accepted.read({&byte, 1});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(read.error().os_code, static_cast<DWORD>(WSAETIMEDOUT));
    ASSERT_TRUE(accepted.set_nonblocking(true).has_value());
    EXPECT_EQ(accepted.read({&byte, 1}).error().kind, IoErrorKind::WouldBlock);
    auto ready = accepted.wait_readable(0);
    ASSERT_TRUE(ready.has_value());
    EXPECT_FALSE(*ready);
}

TEST(Socket, ShuttingTheDuplicateDownEndsABlockedPollAndRead) {
    corvantine::test::Loopback loopback;
    auto [dialed, accepted] = loopback.pair();
    auto copy = accepted.duplicate();
    ASSERT_TRUE(copy.has_value());
    std::thread reader([&] {
        // As a hub socket waits: a poll for data, then the receive that reports the end.
        auto ready = accepted.wait_readable(5000);
        EXPECT_TRUE(!ready.has_value() || *ready);
        std::uint8_t byte;
        auto read = accepted.read({&byte, 1});
        EXPECT_TRUE(!read.has_value() || *read == 0);
    });
    std::this_thread::sleep_for(50ms);
    const auto cut = std::chrono::steady_clock::now();
    EXPECT_TRUE(copy->shutdown().has_value());
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 1s);
}

TEST(Socket, HubKeepAliveSettingsApply) {
    corvantine::test::Loopback loopback;
    auto [dialed, accepted] = loopback.pair();
    EXPECT_TRUE(dialed.set_option(SOL_SOCKET, SO_KEEPALIVE, 1).has_value());
    EXPECT_TRUE(dialed.set_option(IPPROTO_TCP, TCP_KEEPALIVE, 5).has_value());
    EXPECT_TRUE(dialed.set_option(IPPROTO_TCP, TCP_KEEPINTVL, 1).has_value());
    EXPECT_TRUE(dialed.set_option(IPPROTO_TCP, TCP_KEEPCNT, 5).has_value());
    EXPECT_TRUE(dialed.set_option(IPPROTO_TCP, TCP_MAXRT, 10).has_value());
    EXPECT_TRUE(dialed.set_nodelay(true).has_value());
    auto bad = dialed.set_option(IPPROTO_TCP, 0x4242, 1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().os_code, static_cast<DWORD>(WSAENOPROTOOPT));
}

}  // namespace
