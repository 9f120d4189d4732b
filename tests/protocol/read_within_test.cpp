// Reads that a shutdown made through another handle of the socket ends at
// once, long before their deadline: the way a source's cut reaches a hub
// handshake or a camera list request that a silent Tessary never answers.

#include "protocol/ws/read_within.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "protocol/ws/http_head.h"
#include "support/loopback.h"

namespace {

using corvantine::protocol::IoError;
using corvantine::protocol::NonBlockingReads;
using corvantine::protocol::read_http_head;
using corvantine::protocol::read_within;
using corvantine::protocol::Socket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond any wait the cut may take, so that only an unseen cut reaches it.
constexpr auto kDeadline = 60s;

TEST(ReadWithin, AShutdownThroughAnotherHandleEndsTheWaitBeforeItsDeadline) {
    struct Case {
        const char* what;
        std::function<std::optional<IoError>(const Socket&)> read;
    };
    const Case cases[] = {
        {"a read within a deadline",
         [](const Socket& socket) -> std::optional<IoError> {
             const NonBlockingReads reads(socket);
             if (!reads.ok()) return reads.failure();
             std::uint8_t byte;
             auto got = read_within(socket, {&byte, 1}, Clock::now() + kDeadline);
             return got ? std::nullopt : std::optional<IoError>(got.error());
         }},
        {"an HTTP head",
         [](const Socket& socket) -> std::optional<IoError> {
             auto head = read_http_head(socket, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline),
                                        "too long");
             return head ? std::nullopt : std::optional<IoError>(head.error());
         }},
    };
    for (const Case& c : cases) {
        corvantine::test::Loopback loopback;
        auto [dialed, accepted] = loopback.pair();
        auto copy = accepted.duplicate();
        ASSERT_TRUE(copy.has_value()) << c.what;
        // Some bytes of a head, then silence.
        const std::uint8_t partial[] = {'H', 'T', 'T', 'P'};
        ASSERT_TRUE(dialed.write_all(partial).has_value()) << c.what;
        std::thread cutter([&] {
            // Only puts the cut inside the wait; before it the outcome is the same.
            std::this_thread::sleep_for(100ms);
            EXPECT_TRUE(copy->shutdown().has_value()) << c.what;
        });
        const auto started = Clock::now();
        std::optional<IoError> failure = c.read(accepted);
        // The first read may take a byte the peer sent; the cut ends the next.
        while (!failure && Clock::now() - started < kDeadline) failure = c.read(accepted);
        cutter.join();
        ASSERT_TRUE(failure.has_value()) << c.what;
        EXPECT_EQ(failure->os_code, static_cast<DWORD>(WSAESHUTDOWN)) << c.what << ": " << failure->text;
        EXPECT_LT(Clock::now() - started, kDeadline / 2) << c.what << ": the cut went unseen until the deadline";
    }
}

}  // namespace
