// Dialing while a refused connect takes as long as on Windows (about 2 s): the
// next address is tried without waiting for the refusal to come.

#include <corvantine_platform/sockets.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/ws/socket.h"
#include "support/loopback.h"
#include "support/name_lookups.h"

namespace {

using corvantine::protocol::IoErrorKind;
using corvantine::protocol::Socket;
using corvantine::protocol::SocketAddress;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRefusalTakes = 2000ms;

class SlowRefusal : public ::testing::Test {
protected:
    void SetUp() override { corvantine_platform::set_refused_connect_delay(kRefusalTakes); }
    void TearDown() override { corvantine_platform::set_refused_connect_delay(0ms); }

    static SocketAddress refusing_address() {
        corvantine::test::Loopback gone;
        return gone.address();
    }
};

TEST_F(SlowRefusal, ConnectAnyReachesTheNextAddressLongBeforeTheRefusal) {
    corvantine::test::Loopback listening;  // IPv4 only, so ::1 refuses
    corvantine::test::NameLookupInPlace v6_first;
    auto localhost =
        corvantine::protocol::resolve_host_port("localhost:" + std::to_string(listening.port()), Clock::now() + 2s);
    ASSERT_TRUE(localhost.has_value());
    ASSERT_EQ(localhost->size(), 2u);

    struct Case {
        const char* name;
        std::vector<SocketAddress> addresses;
    };
    const Case cases[] = {
        {"::1 refused, then 127.0.0.1", *localhost},
        {"a refused port, then the listener", {refusing_address(), listening.address()}},
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        auto socket = Socket::connect_any(c.addresses, start + 5s);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(socket.has_value()) << c.name << ": " << socket.error().text;
        // The first address was still being dialed when the second was tried.
        EXPECT_GE(took, 240ms) << c.name;
        EXPECT_LT(took, 1500ms) << c.name << ": it waited for the refusal";
        Socket accepted = listening.accept();
        ASSERT_TRUE(socket->write_all(std::vector<std::uint8_t>{9}).has_value()) << c.name;
        std::uint8_t byte = 0;
        ASSERT_TRUE(accepted.read_exact({&byte, 1}).has_value()) << c.name;
        EXPECT_EQ(byte, 9) << c.name;
    }
}

TEST_F(SlowRefusal, ARefusalAloneIsReportedWhenItComes) {
    const auto start = Clock::now();
    auto socket = Socket::connect_any(std::vector<SocketAddress>{refusing_address()}, start + 5s);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().kind, IoErrorKind::ConnectionRefused) << socket.error().text;
    EXPECT_GE(took, kRefusalTakes);
    EXPECT_LT(took, kRefusalTakes + 2s);
}

}  // namespace
