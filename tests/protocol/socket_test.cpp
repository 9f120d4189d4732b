// The owned socket: dialing, whole reads and writes, time-outs and the
// duplicate handle that cuts a connection from another thread.

#include "common/sdk_gaps.h"
#include "protocol/ws/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "loopback.h"
#include "support/name_lookups.h"

namespace {

using corvantine::protocol::IoErrorKind;
using corvantine::protocol::resolve_host_port;
using corvantine::protocol::Socket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::time_point in(std::chrono::milliseconds ms) { return Clock::now() + ms; }

TEST(ResolveHostPort, NeedsAPortAndReadsNumericAddressesWithoutALookup) {
    // Numeric addresses never reach the (silent) name lookup.
    corvantine::test::SilentDnsServer dns;
    corvantine::test::NameLookupInPlace silent(dns);
    const auto start = Clock::now();
    auto v4 = resolve_host_port("127.0.0.1:1432", in(200ms));
    ASSERT_TRUE(v4.has_value() && v4->size() == 1);
    EXPECT_EQ(v4->front().to_string(), "127.0.0.1:1432");
    auto v6 = resolve_host_port("[::1]:80", in(200ms));
    ASSERT_TRUE(v6.has_value() && v6->size() == 1);
    EXPECT_EQ(v6->front().to_string(), "[::1]:80");
    for (const char* none : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x1", ":80", "[::1]", "[::1]80"}) {
        auto result = resolve_host_port(none, in(200ms));
        ASSERT_TRUE(result.has_value()) << none;
        EXPECT_TRUE(result->empty()) << none;
    }
    EXPECT_LT(Clock::now() - start, 150ms);
}

TEST(ResolveHostPort, ALookupThatNeverEndsFailsAtTheDeadline) {
    corvantine::test::SilentDnsServer dns;
    corvantine::test::NameLookupInPlace silent(dns);
    const auto start = Clock::now();
    auto result = resolve_host_port("tessary.venue.example:1432", in(300ms));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(result.error().os_code, static_cast<DWORD>(WSAETIMEDOUT));
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s) << "the server's silence lasts 10 s";
    EXPECT_EQ(dns.queries_received(), 1) << "the lookup did ask the server";
}

TEST(ConnectAny, TriesEveryAddressInOrder) {
    corvantine::test::Loopback listening;  // IPv4 only
    corvantine::protocol::SocketAddress closed;
    {
        corvantine::test::Loopback gone;
        closed = gone.address();
    }
    corvantine::test::NameLookupInPlace v6_first;
    auto localhost = resolve_host_port("localhost:" + std::to_string(listening.port()), in(2000ms));
    ASSERT_TRUE(localhost.has_value());
    ASSERT_EQ(localhost->size(), 2u);
    EXPECT_EQ(localhost->front().to_string(), "[::1]:" + std::to_string(listening.port()));

    struct Case {
        const char* name;
        std::vector<corvantine::protocol::SocketAddress> addresses;
        bool connects;
    };
    const Case cases[] = {
        {"::1 refused, then 127.0.0.1", *localhost, true},
        {"a refused port, then the listener", {closed, listening.address()}, true},
        {"the listener first", {listening.address(), closed}, true},
        {"only refused", {closed}, false},
    };
    for (const Case& c : cases) {
        auto socket = Socket::connect_any(c.addresses, in(2000ms));
        EXPECT_EQ(socket.has_value(), c.connects) << c.name << ": " << (socket ? "" : socket.error().text);
        if (socket) {
            Socket accepted = listening.accept();
            ASSERT_TRUE(socket->write_all(std::vector<std::uint8_t>{7}).has_value()) << c.name;
            std::uint8_t byte = 0;
            ASSERT_TRUE(accepted.read_exact({&byte, 1}).has_value()) << c.name;
            EXPECT_EQ(byte, 7) << c.name;
        } else {
            EXPECT_EQ(socket.error().kind, IoErrorKind::ConnectionRefused) << c.name;
        }
    }
    auto none = Socket::connect_any({}, in(100ms));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, IoErrorKind::TimedOut);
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
