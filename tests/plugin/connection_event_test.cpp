// What a phone link's state does to its camera source's connection status.

#include "plugin/direct/connection_event.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using corvantine::plugin::apply_connection_event;
using corvantine::plugin::ConnectionStatus;
using corvantine::plugin::PhoneLinkState;

std::shared_ptr<const std::string> text(const char* value) {
    return value ? std::make_shared<const std::string>(value) : nullptr;
}

std::optional<std::string> of(const std::shared_ptr<const std::string>& value) {
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

struct EventCase {
    const char* label;
    PhoneLinkState state;
    std::optional<std::string> error;  // from "earlier" and the "Gym B" wait before
    std::optional<std::string> allow_pending;
    friend void PrintTo(const EventCase& c, std::ostream* os) { *os << c.label; }
};

const EventCase kEvents[] = {
    {"dialing_clears_the_wait", {PhoneLinkState::Dialing{}}, "earlier", std::nullopt},
    // A link that ended with a reason is followed by a dial the phone answers: the user must tap Allow now.
    {"awaiting_allow_names_the_phone_over_an_older_error", {PhoneLinkState::AwaitingAllow{text("Gym A")}},
     std::nullopt, "Gym A"},
    {"streaming_clears_both", {PhoneLinkState::Streaming{}}, std::nullopt, std::nullopt},
    {"an_end_with_a_reason_is_the_error", {PhoneLinkState::Ended{text("Camera turned off")}}, "Camera turned off",
     std::nullopt},
    {"an_end_without_one_keeps_the_error", {PhoneLinkState::Ended{}}, "earlier", std::nullopt},
};

class ConnectionEvent : public testing::TestWithParam<EventCase> {};

TEST_P(ConnectionEvent, BringsTheStatusUpToDate) {
    const EventCase& c = GetParam();
    ConnectionStatus status;
    status.error = text("earlier");
    status.allow_pending = text("Gym B");
    status.last_shown = 7;
    apply_connection_event(status, c.state);
    EXPECT_EQ(of(status.error), c.error);
    EXPECT_EQ(of(status.allow_pending), c.allow_pending);
    EXPECT_EQ(status.last_shown, 7u);
}

INSTANTIATE_TEST_SUITE_P(States, ConnectionEvent, testing::ValuesIn(kEvents),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PhoneLinkStateEquality, ComparesTheKindAndTheText) {
    EXPECT_EQ(PhoneLinkState{PhoneLinkState::AwaitingAllow{text("A")}},
              PhoneLinkState{PhoneLinkState::AwaitingAllow{text("A")}});
    EXPECT_NE(PhoneLinkState{PhoneLinkState::AwaitingAllow{text("A")}},
              PhoneLinkState{PhoneLinkState::AwaitingAllow{text("B")}});
    EXPECT_NE(PhoneLinkState{PhoneLinkState::Ended{}}, PhoneLinkState{PhoneLinkState::Ended{text("x")}});
    EXPECT_NE(PhoneLinkState{PhoneLinkState::Dialing{}}, PhoneLinkState{PhoneLinkState::Ended{}});
}

}  // namespace
