// The owned socket: dialing, whole reads and writes, time-outs and the
// duplicate handle that cuts a connection from another thread.

#include "common/sdk_gaps.h"
#include "protocol/ws/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/name_lookups.h"

namespace {

using corvantine::protocol::IoErrorKind;
using corvantine::protocol::resolve_host_port;
using corvantine::protocol::Socket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::time_point in(std::chrono::milliseconds ms) { return Clock::now() + ms; }

TEST(ResolveHostPort, NeedsAPortAndReadsNumericAddressesWithoutALookup) {
    // Numeric addresses never reach the (silent) name lookup: it is not asked, and
    // no call waits for its deadline, which is far beyond what a loaded machine takes.
    corvantine::test::SilentDnsServer dns;
    corvantine::test::NameLookupInPlace silent(dns);
    constexpr auto kDeadline = 5s;
    const auto start = Clock::now();
    auto v4 = resolve_host_port("127.0.0.1:1432", in(kDeadline));
    ASSERT_TRUE(v4.has_value() && v4->size() == 1);
    EXPECT_EQ(v4->front().to_string(), "127.0.0.1:1432");
    auto v6 = resolve_host_port("[::1]:80", in(kDeadline));
    ASSERT_TRUE(v6.has_value() && v6->size() == 1);
    EXPECT_EQ(v6->front().to_string(), "[::1]:80");
    for (const char* none : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x1", ":80", "[::1]", "[::1]80"}) {
        auto result = resolve_host_port(none, in(kDeadline));
        ASSERT_TRUE(result.has_value()) << none;
        EXPECT_TRUE(result->empty()) << none;
    }
    EXPECT_LT(Clock::now() - start, kDeadline);
    EXPECT_EQ(dns.queries_received(), 0);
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

TEST(Socket, BytesReadableCountsWhatAReceiveTakesWithoutWaiting) {
    corvantine::test::Loopback loopback;
    auto [dialed, accepted] = loopback.pair();
    auto none = accepted.bytes_readable();
    ASSERT_TRUE(none.has_value()) << none.error().text;
    EXPECT_EQ(*none, 0u);
    ASSERT_TRUE(dialed.write_all(std::vector<std::uint8_t>(1000, 9)).has_value());
    // Loopback may deliver the bytes in pieces: await the whole count.
    std::size_t counted = 0;
    for (const auto give_up = in(5s); counted < 1000 && Clock::now() < give_up;) {
        ASSERT_TRUE(accepted.wait_readable(100).has_value());
        auto readable = accepted.bytes_readable();
        ASSERT_TRUE(readable.has_value()) << readable.error().text;
        counted = *readable;
    }
    EXPECT_EQ(counted, 1000u);
    std::vector<std::uint8_t> part(600);
    ASSERT_TRUE(accepted.read_exact(part).has_value());
    auto left = accepted.bytes_readable();
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, 400u);
    // The peer's end is no byte to receive.
    ASSERT_TRUE(accepted.read_exact(std::span(part).first(400)).has_value());
    ASSERT_TRUE(dialed.shutdown(SD_SEND).has_value());
    ASSERT_TRUE(accepted.wait_readable(5000).has_value());
    auto ended = accepted.bytes_readable();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, 0u);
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
    // Nothing yet on a socket that does not wait: the kind and code alone, no text to drop.
    auto nothing = accepted.read({&byte, 1});
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().kind, IoErrorKind::WouldBlock);
    EXPECT_EQ(nothing.error().os_code, static_cast<DWORD>(WSAEWOULDBLOCK));
    EXPECT_TRUE(nothing.error().text.empty());
    auto ready = accepted.wait_readable(0);
    ASSERT_TRUE(ready.has_value());
    EXPECT_FALSE(*ready);
}

TEST(Socket, ShuttingTheDuplicateDownIsSeenByTheReadAfterTheWait) {
    corvantine::test::Loopback loopback;
    auto [dialed, accepted] = loopback.pair();
    auto copy = accepted.duplicate();
    ASSERT_TRUE(copy.has_value());
    // Guards: neither end may wait for ever if the cut goes unseen.
    ASSERT_TRUE(accepted.set_read_timeout(10s).has_value());
    ASSERT_TRUE(dialed.set_read_timeout(10s).has_value());
    Clock::time_point cut_at;
    std::thread cutter([&] {
        // Only puts the cut inside the wait; outside it the outcome is the same.
        std::this_thread::sleep_for(100ms);
        cut_at = Clock::now();
        EXPECT_TRUE(copy->shutdown().has_value());
    });
    // As a hub socket waits: one bounded poll, which the cut does not end and
    // the silent peer gives nothing to.
    auto ready = accepted.wait_readable(1000);
    cutter.join();
    ASSERT_TRUE(ready.has_value()) << ready.error().text;
    EXPECT_FALSE(*ready) << "no poll reports a shutdown made here";
    // The read after the wait reports the cut at once.
    std::uint8_t byte;
    auto read = accepted.read({&byte, 1});
    const auto seen_at = Clock::now();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().os_code, static_cast<DWORD>(WSAESHUTDOWN)) << read.error().text;
    EXPECT_LT(seen_at - cut_at, 5s);
    // The peer sees the end.
    auto end = dialed.read({&byte, 1});
    ASSERT_TRUE(end.has_value()) << end.error().text;
    EXPECT_EQ(*end, 0u);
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
