// The connection slot against the Tessary stand-in: connect_and_register keeps
// a duplicate that another thread can cut, and honours a cut that came while
// it was connecting.

#include "plugin/worker/connection_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "standin_process.h"
#include "support/loopback.h"

namespace corvantine::plugin {
namespace {

using corvantine::test::StandinProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Owner {
    ConnectionSlot slot;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> generation{4};
    SlotOwner get() { return {slot, stopping, generation}; }
};

TEST(ConnectionSlot, ConnectAndRegisterGivesTheSocketOnlyWhileTheSourceIsCurrent) {
    StandinProcess standin(json{{"watch", {{{"steps", json::array()}}}}});
    struct Case {
        const char* what;
        bool stopping;
        std::uint64_t generation;  // the source's, against the 4 asked for
        bool socket;
    };
    const Case cases[] = {
        {"current", false, 4, true},
        {"settings changed while connecting", false, 5, false},
        {"stopping", true, 4, false},
    };
    for (const Case& c : cases) {
        Owner owner;
        owner.stopping = c.stopping;
        owner.generation = c.generation;
        auto connected = connect_and_register(owner.get(), standin.watch_url("?camera=c1"), "", 4);
        ASSERT_TRUE(connected) << c.what << ": " << connected.error();
        EXPECT_EQ(connected->has_value(), c.socket) << c.what;
        // A source no longer current is seen before the upgrade is asked for.
        if (c.socket) {
            ASSERT_TRUE(standin.next_event("websocket")) << c.what;
        }
        // The duplicate stays until the worker clears the slot.
        EXPECT_TRUE(connection_held(owner.slot)) << c.what;
        connected->reset();
        clear_connection(owner.slot);
        EXPECT_FALSE(connection_held(owner.slot)) << c.what;
        if (c.socket) {
            EXPECT_TRUE(standin.next_event("peer-closed")) << c.what << ": the connection is closed";
        }
    }
}

TEST(ConnectionSlot, AFailedConnectLeavesTheSlotEmpty) {
    Owner owner;
    auto connected = connect_and_register(owner.get(), "ws://127.0.0.1:1/local/camera/v1/watch", "k\n", 4);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "the camera key holds a line break");
    EXPECT_FALSE(connection_held(owner.slot));
}

// A Tessary that takes the upgrade request and never answers: the slot holds
// the socket while the handshake waits, so a cut there ends it, quietly.
TEST(ConnectionSlot, TheSocketIsHeldThroughTheHandshakeAndACutThereEndsIt) {
    corvantine::test::Loopback silent;
    Owner owner;
    std::optional<Result<std::optional<HubSocket>, HubOpenFailure>> connected;
    std::thread worker([&] {
        connected.emplace(connect_and_register(
            owner.get(), "ws://" + silent.authority() + "/local/camera/v1/watch?camera=c1", "", 4));
    });
    protocol::Socket accepted = silent.accept();
    ASSERT_TRUE(accepted.set_read_timeout(std::chrono::seconds(10)));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::uint8_t buffer[512];
        auto got = accepted.read(buffer);
        ASSERT_TRUE(got && *got > 0) << "the upgrade request never came whole";
        head.append(reinterpret_cast<const char*>(buffer), *got);
    }
    EXPECT_TRUE(connection_held(owner.slot)) << "the handshake's socket is in the slot";
    owner.generation = 5;
    cut_connection(owner.slot);
    worker.join();
    ASSERT_TRUE(connected && *connected) << "a cut handshake is no failure: " << connected->error();
    EXPECT_FALSE(connected->value().has_value());
    std::uint8_t byte;
    auto end = accepted.read({&byte, 1});
    ASSERT_TRUE(end) << end.error().text;
    EXPECT_EQ(*end, 0u) << "the peer sees the connection end";
    clear_connection(owner.slot);
}

TEST(ConnectionSlot, ACutEndsTheReadInProgressAndKeepsTheContent) {
    StandinProcess standin(json{{"watch", {{{"steps", json::array()}}}}});
    Owner owner;
    auto connected = connect_and_register(owner.get(), standin.watch_url("?camera=c1"), "", 4);
    ASSERT_TRUE(connected && *connected);
    HubSocket& hub = **connected;
    auto quiet = read_hub_message(hub, 100000);
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_FALSE(*quiet);

    cut_connection(owner.slot);
    EXPECT_TRUE(connection_held(owner.slot));
    const auto cut_at = Clock::now();
    std::optional<std::string> error;
    while (!error && Clock::now() < cut_at + std::chrono::seconds(10)) {
        auto read = read_hub_message(hub, 1000000);
        if (!read) error = read.error();
    }
    ASSERT_TRUE(error) << "the cut was never noticed";
    EXPECT_LT(Clock::now() - cut_at, std::chrono::seconds(5));
    // Cutting again, or with nothing held, is harmless.
    cut_connection(owner.slot);
    clear_connection(owner.slot);
    cut_connection(owner.slot);
    EXPECT_FALSE(connection_held(owner.slot));
}

TEST(ConnectionSlot, ACutWakesTheWatcherOfAHeldPhoneQueueAndAClearReleasesIt) {
    ConnectionSlot slot;
    auto queue = std::make_shared<PhoneQueue>(false);
    set_connection(slot, queue);
    EXPECT_TRUE(connection_held(slot));
    EXPECT_EQ(queue.use_count(), 2);
    std::atomic<bool> woke{false};
    std::thread watcher([&] {
        // Waits up to a minute unless something wakes it.
        const PhonePop popped = queue->pop(60'000'000);
        EXPECT_FALSE(popped.closed);
        EXPECT_EQ(popped.message, nullptr);
        woke.store(true);
    });
    cut_connection(slot);
    watcher.join();
    EXPECT_TRUE(woke.load());
    EXPECT_TRUE(connection_held(slot));
    clear_connection(slot);
    EXPECT_FALSE(connection_held(slot));
    EXPECT_EQ(queue.use_count(), 1);
}

}  // namespace
}  // namespace corvantine::plugin
