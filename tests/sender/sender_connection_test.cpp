// The camera sender against the Tessary stand-in's ingest path: what it writes
// and in which order, its probes and reports, what the hub's control messages
// and closes do, and how it dials again.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sender/sender_peer.h"

namespace corvantine::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using protocol::CameraSender;
using protocol::SenderStatus;

bool is_type(const json& record, const std::string& type) {
    return record["event"] == "ingest-frame" && message_type(record) == type;
}

// Starts streaming to the stand-in and waits until the connection stream exists.
// A sender with a configuration and a format, paired with the stand-in.
CameraSender configured_sender(StandinProcess& standin, protocol::HubPairing pairing = {}) {
    CameraSender sender = spawn_sender();
    sender.set_report_extras({0, 255, false});
    sender.set_stream_config(test_stream_config());
    sender.set_video_format({1920, 1080, false});
    sender.set_hub_pairing(pairing.address ? pairing : pairing_to(standin.port()));
    return sender;
}

CameraSender streaming_sender(StandinProcess& standin, protocol::HubPairing pairing = {}) {
    CameraSender sender = configured_sender(standin, std::move(pairing));
    if (!await_status(sender, [](const SenderStatus& s) { return s.streaming; })) {
        throw std::runtime_error("the sender did not start streaming");
    }
    return sender;
}

TEST(SenderWire, HelloThenWaitingForConfigThenStreamConfigFormatAndMaskedFramesInOrder) {
    StandinProcess standin(json{{"ingest", {{{"hub_name", "Main Hall"}, {"hub_id", "hub-1"}}}}});
    CameraSender sender = spawn_sender();
    sender.set_hub_pairing(pairing_to(standin.port(), "Main Hall", "hub-1"));
    auto ingest = standin.next_event("ingest");
    ASSERT_TRUE(ingest);
    EXPECT_EQ((*ingest)["request"], "GET /local/camera/v1/ingest HTTP/1.1");
    EXPECT_EQ((*ingest)["headers"]["host"], "127.0.0.1:" + std::to_string(standin.port()));
    // The camera dials with no identity headers of its own.
    EXPECT_FALSE((*ingest)["headers"].contains("corvantine-camera"));
    EXPECT_FALSE((*ingest)["headers"].contains("corvantine-camera-id"));

    IngestLog log;
    ASSERT_TRUE(read_until(standin, log, [](const json& r) { return is_type(r, "hello"); }));
    const auto waiting = await_status(sender, [](const SenderStatus& s) { return s.waiting_for_config; });
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->streaming);
    EXPECT_EQ(waiting->peer_hub_name, "Main Hall");
    // Nothing but the hello until a configuration exists.
    EXPECT_FALSE(read_until(standin, log, [](const json& r) { return r["event"] == "ingest-frame"; }, 600ms));

    sender.set_video_format({1920, 1080, false});
    sender.set_stream_config(test_stream_config());
    const auto streaming = await_status(sender, [](const SenderStatus& s) { return s.streaming; });
    ASSERT_TRUE(streaming);
    EXPECT_EQ(streaming->connection_kind, protocol::kDialedConnection);
    EXPECT_FALSE(streaming->waiting_for_config);
    EXPECT_TRUE(streaming->key_frame_wanted);
    sender.set_name("Stage Right");
    push_picture(sender, false, 33'333);  // no key frame yet: dropped
    push_picture(sender, true, 33'333, 5000);
    push_sound(sender);
    for (int i = 0; i < 3; ++i) push_picture(sender, false, 33'333, 70'000);  // longer than 65,535
    int pictures = 0;
    ASSERT_TRUE(read_until(standin, log, [&](const json& r) {
        if (is_type(r, "frame") && r["message"]["track"] == 0) ++pictures;
        return pictures == 4;
    }));

    std::vector<std::string> order;
    for (const json& frame : log.frames) {
        const std::string type = message_type(frame);
        if (type != "probe" && type != "report") order.push_back(type);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"hello", "stream_config", "format", "name", "frame", "frame", "frame",
                                               "frame", "frame"}));
    const json& hello = log.frames[0]["message"];
    EXPECT_EQ(hello["version"], 5);
    EXPECT_EQ(hello["camera_id"], "3f0c9a2e-uuid");
    EXPECT_EQ(hello["device_label"], "OBS");
    EXPECT_EQ(hello["camera_name"], "Stage Left");
    const SenderStatus status = sender.status();
    std::set<std::string> masks;
    std::vector<std::pair<int, int>> media;  // track, sequence
    for (const json& frame : log.frames) {
        EXPECT_TRUE(frame["fin"].get<bool>());
        EXPECT_EQ(frame["opcode"], 2);
        ASSERT_FALSE(frame["mask"].is_null());
        masks.insert(frame["mask"].get<std::string>());
        const json& m = frame["message"];
        if (m["type"] == "stream_config") {
            EXPECT_EQ(m["epoch"], status.epoch);
            EXPECT_EQ(m["width"], 1920);
            EXPECT_EQ(m["record"], "01020304");
            EXPECT_EQ(m["audio"]["asc"], "1190");
        }
        if (m["type"] == "name") {
            EXPECT_EQ(m["text"], "Stage Right");
        }
        if (m["type"] == "frame") {
            EXPECT_EQ(m["epoch"], status.epoch);
            media.emplace_back(m["track"], m["sequence"]);
            EXPECT_EQ(m["payload_length"], m["key_frame"].get<bool>() ? 5000 : (m["track"] == 1 ? 6 : 70'000));
        }
    }
    EXPECT_EQ(masks.size(), log.frames.size()) << "each frame has a fresh masking key";
    EXPECT_EQ(media, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 1}, {0, 2}, {0, 3}}));
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();
    EXPECT_EQ(status.dropped_frames, 1u);
}

TEST(SenderWire, ProbesComeFiveTimesAFifthOfASecondApartThenEverySecondAndReportsEverySecond) {
    StandinProcess standin(json{{"ingest", {{{"answer_probes", false}}}}});
    CameraSender sender = streaming_sender(standin);
    IngestLog log;
    int probes = 0;
    int reports = 0;
    ASSERT_TRUE(read_until(
        standin, log,
        [&](const json& r) {
            probes += is_type(r, "probe") ? 1 : 0;
            reports += is_type(r, "report") ? 1 : 0;
            return probes == 7 && reports >= 2;
        },
        20s));
    std::vector<std::uint64_t> probe_times;
    // The probes written before each report: the order on the wire is the order
    // of writing, whatever delays the stand-in's reading adds.
    std::vector<std::size_t> probes_before_report;
    std::uint32_t id = 1;
    for (const json& frame : log.frames) {
        const json& m = frame["message"];
        if (m["type"] == "probe") {
            EXPECT_EQ(m["probe_id"], id++);
            EXPECT_EQ(m["answered_id"], 0);
            EXPECT_EQ(m["answer_arrival_us"], 0);
            probe_times.push_back(m["sender_us"]);  // the sender's clock when it wrote the probe
        }
        if (m["type"] == "report") {
            probes_before_report.push_back(probe_times.size());
            EXPECT_EQ(m["extra1"], 0);
            EXPECT_EQ(m["extra2"], 255);
            EXPECT_FALSE(m["extra_flag"].get<bool>());
            EXPECT_EQ(m["target_bitrate"], 10'000'000);
            EXPECT_EQ(m["round_trip_us"], 0);
        }
    }
    ASSERT_EQ(probe_times.size(), 7u);
    for (std::size_t i = 1; i < 5; ++i) {
        const auto gap = probe_times[i] - probe_times[i - 1];
        EXPECT_GE(gap, 190'000u) << i;
        EXPECT_LT(gap, 900'000u) << i;
    }
    for (std::size_t i = 5; i < 7; ++i) EXPECT_GE(probe_times[i] - probe_times[i - 1], 990'000u) << i;
    // Probes at 0, 0.2, 0.4, 0.6, 0.8, 1.8 and 2.8 s, reports at 1 and 2 s.
    ASSERT_GE(probes_before_report.size(), 2u);
    EXPECT_EQ(probes_before_report[0], 5u);
    EXPECT_EQ(probes_before_report[1], 6u);
}

struct RoundTripCase {
    const char* name;
    std::int64_t echo_offset_us;
    bool answered;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, OnlyAnAnswerToTheOutstandingProbeCounts) {
    StandinProcess standin(json{{"ingest", {{{"echo_offset_us", GetParam().echo_offset_us}}}}});
    CameraSender sender = streaming_sender(standin);
    IngestLog log;
    int probes = 0;
    ASSERT_TRUE(read_until(standin, log, [&](const json& r) { return (probes += is_type(r, "probe")) == 3; }));
    std::vector<json> seen;
    for (const json& frame : log.frames) {
        if (message_type(frame) == "probe") seen.push_back(frame["message"]);
    }
    const SenderStatus status = sender.status();
    if (GetParam().answered) {
        EXPECT_EQ(seen[1]["answered_id"], 1);
        EXPECT_EQ(seen[2]["answered_id"], 2);
        EXPECT_NE(seen[2]["answer_arrival_us"], 0);
        EXPECT_GT(status.last_rtt_us, 0u);
        EXPECT_LT(status.last_rtt_us, 2'000'000u);
    } else {
        EXPECT_EQ(seen[2]["answered_id"], 0);
        EXPECT_EQ(status.last_rtt_us, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sender, RoundTrip,
                         ::testing::Values(RoundTripCase{"EchoedTime", 0, true},
                                           RoundTripCase{"AnotherEchoedTime", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ControlCase {
    const char* name;
    json message;
    std::function<bool(const SenderStatus&)> effect;
};

class ControlEffect : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlEffect, ReachesTheStatus) {
    StandinProcess standin(
        json{{"ingest", {{{"steps", {{{"await", "stream_config"}}, {{"await_cue", true}}, {{"send", GetParam().message}}}}}}}});
    CameraSender sender = streaming_sender(standin);
    const SenderStatus before = sender.status();  // reading clears the stream start's key-frame request
    EXPECT_FALSE(GetParam().effect(sender.status()));
    standin.cue();
    EXPECT_TRUE(await_status(sender, GetParam().effect)) << before.rate;
}

INSTANTIATE_TEST_SUITE_P(
    Sender, ControlEffect,
    ::testing::Values(
        ControlCase{"BitrateBelowTheFloor", {{"type", "bitrate"}, {"bits_per_second", 500'000}},
                    [](const SenderStatus& s) { return s.rate == 1'000'000; }},
        ControlCase{"Bitrate", {{"type", "bitrate"}, {"bits_per_second", 3'000'000}},
                    [](const SenderStatus& s) { return s.rate == 3'000'000; }},
        ControlCase{"KeyFrameRequest", {{"type", "key_frame_request"}},
                    [](const SenderStatus& s) { return s.key_frame_wanted; }},
        ControlCase{"OnAir", {{"type", "on_air"}, {"on_air", true}}, [](const SenderStatus& s) { return s.on_air; }},
        ControlCase{"ReceiverReport",
                    {{"type", "receiver_report"}, {"frames", 29}, {"lost_total", 3}, {"p50_us", 40'000},
                     {"p95_us", 90'000}, {"largest_gap_us", 70'000}, {"signal", 2}},
                    [](const SenderStatus& s) {
                        return s.last_receiver_report && s.last_receiver_report->frames == 29 &&
                               s.last_receiver_report->lost_total == 3;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SenderWire, PingIsAnsweredWithItsPayload) {
    StandinProcess standin(json{{"ingest", {{{"steps", {{{"await", "stream_config"}}, {{"ping", "c0ffee01"}}}}}}}});
    CameraSender sender = streaming_sender(standin);
    IngestLog log;
    ASSERT_TRUE(read_until(standin, log, [](const json& r) { return r["event"] == "ingest-frame" && r["opcode"] == 10; }));
    EXPECT_EQ(log.frames.back()["hex"], "c0ffee01");
    EXPECT_FALSE(log.frames.back()["mask"].is_null());
}

// How a connection ends, what it leaves in the status, and how soon the sender dials again.
struct EndingCase {
    const char* name;
    json step;
    std::string text;
    bool sticky;
};

class ConnectionEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ConnectionEnding, LeavesItsTextAndWaitsBeforeTheNextDial) {
    // The first connection ends on a cue, once it was seen streaming.
    const json first = {{"steps", {{{"await", "stream_config"}}, {{"await_cue", true}}, GetParam().step}}};
    // No probe answers on the second connection: the first control message is the
    // cue's. Its answer waits for a cue too, so that the first one's text is seen.
    const json second = {{"answer_probes", false}, {"answer_after_cue", true}, {"steps", {{{"await", "frame"}}, {{"await_cue", true}}, {{"send", {{"type", "on_air"}, {"on_air", false}}}}}}};
    StandinProcess standin(json{{"ingest", {first, second}}});
    CameraSender sender = streaming_sender(standin);
    standin.cue();
    const auto closed = standin.next_event("ingest-closed");
    ASSERT_TRUE(closed);
    const auto status = await_status(sender, [](const SenderStatus& s) { return !s.streaming && !s.last_error.empty(); });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->last_error, GetParam().text);
    EXPECT_EQ(status->error_sticky, GetParam().sticky);

    const auto redial = standin.next_event("ingest", 20s);
    standin.cue();
    ASSERT_TRUE(redial);
    const std::uint64_t waited_us = (*redial)["at_us"].get<std::uint64_t>() - (*closed)["at_us"].get<std::uint64_t>();
    if (GetParam().sticky) {
        EXPECT_GE(waited_us, 9'500'000u);
    } else {
        EXPECT_LT(waited_us, 5'000'000u);
    }
    // The new connection's stream is not called streaming while the reason is
    // still shown; its pictures go out all the same.
    const auto again =
        await_status(sender, [](const SenderStatus& s) { return s.connection_kind == protocol::kDialedConnection; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->error_sticky, GetParam().sticky);
    EXPECT_EQ(again->streaming, !GetParam().sticky);
    if (GetParam().sticky) {
        EXPECT_EQ(again->last_error, GetParam().text);
    }
    push_picture(sender, true, 33'333);
    ASSERT_TRUE(standin.next_event("step-done"));  // the stand-in saw the picture
    standin.cue();
    EXPECT_TRUE(await_status(
        sender, [](const SenderStatus& s) { return s.streaming && !s.error_sticky && s.last_error.empty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Sender, ConnectionEnding,
    ::testing::Values(
        EndingCase{"Close4001", {{"close", {{"code", 4001}, {"reason", "Update the camera app"}}}},
                   "Update the camera app", true},
        EndingCase{"Close4002", {{"close", {{"code", 4002}, {"reason", "Update Corvantine on the computer"}}}},
                   "Update Corvantine on the computer", true},
        EndingCase{"Close1000", {{"close", {{"code", 1000}, {"reason", ""}}}}, "the hub closed the stream: ", false},
        EndingCase{"Close1011", {{"close", {{"code", 1011}, {"reason", "restarting"}}}},
                   "the hub closed the stream: restarting", false},
        EndingCase{"BadControlMessage", {{"send_hex", "84010000"}},
                   "the hub sent a bad message: message is truncated", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct IdentityCase {
    const char* name;
    json answer;  // hub_name and hub_id of the stand-in's answer
    std::optional<std::string> paired_name;
    std::optional<std::string> paired_id;
    std::optional<std::string> refusal;  // "{}" stands for the address
};

class HubIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(HubIdentity, IsCheckedAgainstThePairing) {
    StandinProcess standin(json{{"ingest", {GetParam().answer}}});
    CameraSender sender = spawn_sender();
    sender.set_stream_config(test_stream_config());
    sender.set_hub_pairing(pairing_to(standin.port(), GetParam().paired_name, GetParam().paired_id));
    if (!GetParam().refusal) {
        EXPECT_TRUE(await_status(sender, [](const SenderStatus& s) { return s.streaming; }));
        return;
    }
    std::string expected = *GetParam().refusal;
    expected.replace(expected.find("{}"), 2, "127.0.0.1:" + std::to_string(standin.port()));
    const auto status = await_status(sender, [](const SenderStatus& s) { return !s.last_error.empty(); });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->last_error, expected);
    EXPECT_FALSE(status->error_sticky);
    IngestLog log;
    EXPECT_TRUE(read_until(standin, log, [](const json& r) { return r["event"] == "ingest-closed"; }));
    EXPECT_TRUE(log.frames.empty()) << "no hello to a hub that is not the paired one";
}

INSTANTIATE_TEST_SUITE_P(
    Sender, HubIdentity,
    ::testing::Values(
        IdentityCase{"OtherIdNoName", {{"hub_id", "hub-2"}}, std::nullopt, "hub-1",
                     "the hub at {} is not the paired Tessary"},
        IdentityCase{"OtherIdWithName", {{"hub_name", "Main Hall"}, {"hub_id", "hub-2"}}, "Main Hall", "hub-1",
                     "the hub at {} is not Main Hall"},
        IdentityCase{"NoIdHeader", json::object(), std::nullopt, "hub-1", "the hub at {} is not the paired Tessary"},
        IdentityCase{"OtherName", {{"hub_name", "Side Hall"}}, "Main Hall", std::nullopt,
                     "the hub at {} is not Main Hall"},
        IdentityCase{"IdDecidesNotName", {{"hub_name", "Side Hall"}, {"hub_id", "hub-1"}}, "Main Hall", "hub-1",
                     std::nullopt},
        IdentityCase{"NothingPaired", {{"hub_name", "Side Hall"}}, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct BackoffCase {
    const char* name;
    json failing;  // an ingest session that fails each dial
};

class DialBackoff : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(DialBackoff, DoublesFromAQuarterSecondToTwoSeconds) {
    StandinProcess standin(json{{"ingest", {GetParam().failing}}});
    CameraSender sender = spawn_sender();
    sender.set_stream_config(test_stream_config());
    sender.set_hub_pairing(pairing_to(standin.port()));
    std::vector<std::uint64_t> dials;
    while (dials.size() < 6) {
        auto ingest = standin.next_event("ingest", 10s);
        ASSERT_TRUE(ingest);
        dials.push_back((*ingest)["at_us"]);
    }
    const std::vector<std::uint64_t> waits = {250'000, 500'000, 1'000'000, 2'000'000, 2'000'000};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const std::uint64_t gap = dials[i + 1] - dials[i];
        EXPECT_GE(gap, waits[i] * 9 / 10) << i;
        EXPECT_LT(gap, waits[i] + 1'500'000) << i;
    }
    // A dropped connection may have started its stream, which empties the text until it ends.
    const auto failed = await_status(sender, [](const SenderStatus& s) { return !s.last_error.empty(); });
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->error_sticky);
}

INSTANTIATE_TEST_SUITE_P(Sender, DialBackoff,
                         ::testing::Values(BackoffCase{"HandshakeRefused", {{"refuse", 503}}},
                                           BackoffCase{"AcceptThenClose", {{"drop", true}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A hub that answered the camera and then closed is dialed again at once, every
// time: the back-off is for hubs that say nothing.
TEST(SenderDial, AHubThatAnsweredIsChosenAgainAtOnce) {
    const json closing = {{"steps", {{{"await", "stream_config"}}, {{"close", {{"code", 1011}, {"reason", "restarting"}}}}}}};
    StandinProcess standin(json{{"ingest", {closing}}});
    CameraSender sender = spawn_sender();
    sender.set_stream_config(test_stream_config());
    sender.set_hub_pairing(pairing_to(standin.port()));
    std::vector<std::uint64_t> dials;
    while (dials.size() < 6) {
        auto ingest = standin.next_event("ingest", 10s);
        ASSERT_TRUE(ingest);
        dials.push_back((*ingest)["at_us"]);
    }
    // A doubling back-off would wait 2 s before each of the last two.
    for (std::size_t i = 4; i < dials.size(); ++i) EXPECT_LT(dials[i] - dials[i - 1], 1'800'000u) << i;
}

struct StallCase {
    const char* name;
    bool hub_reads;  // whether the hub goes on reading what the camera writes
};

// A hub that sends the first bytes of a frame and then nothing. The sender
// outlives the stand-in, so that a stop that hangs is freed when the hub goes
// and the test fails rather than hangs.
class MidMessageStall : public ::testing::TestWithParam<StallCase> {
protected:
    void SetUp() override {
        json steps = {{{"await", "stream_config"}}, {{"send_raw", "827e01"}}};
        if (!GetParam().hub_reads) steps.push_back({{"stop_reading", true}});
        // No probe answers: their bytes would complete the frame, late. The
        // camera's Close is ignored.
        standin_.emplace(
            json{{"ingest", {{{"answer_probes", false}, {"hold_after_close", true}, {"steps", steps}}}}});
        sender_.set_stream_config(test_stream_config());
        sender_.set_hub_pairing(pairing_to(standin_->port()));
        ASSERT_TRUE(standin_->next_event("ingest"));
    }

    // Waits for the connection's stall, then stops the sender; whether the stop came back within 3 s.
    bool stops_in_time() {
        if (!standin_->next_event("step-done") || !standin_->next_event("step-done")) return false;
        std::promise<void> stopped;
        auto done = stopped.get_future();
        std::thread stopper([&] {
            sender_.stop();
            stopped.set_value();
        });
        const bool in_time = done.wait_for(3s) == std::future_status::ready;
        if (!in_time) standin_.reset();  // the hub's end frees the stop
        stopper.join();
        return in_time;
    }

    CameraSender sender_ = spawn_sender();
    std::optional<StandinProcess> standin_;
};

TEST_P(MidMessageStall, StopReturnsPromptly) { EXPECT_TRUE(stops_in_time()) << "stop did not return within 3 s"; }

TEST_P(MidMessageStall, TheConnectionIsGivenUpAndDialedAgain) {
    ASSERT_TRUE(standin_->next_event("ingest", 15s)) << "the stalled connection was not given up";
    // The new connection stalls too; a stop still comes back.
    EXPECT_TRUE(stops_in_time()) << "stop did not return within 3 s";
}

INSTANTIATE_TEST_SUITE_P(Sender, MidMessageStall,
                         ::testing::Values(StallCase{"HubReads", true}, StallCase{"HubStopsReading", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SenderDial, RefusedPortLeavesTheTransportErrorAndStopsPromptly) {
    int port = 0;
    {
        StandinProcess gone(json::object());
        port = gone.port();
    }  // nothing listens there any more
    CameraSender sender = spawn_sender();
    sender.set_hub_pairing(pairing_to(port));
    const auto status = await_status(sender, [](const SenderStatus& s) { return !s.last_error.empty(); });
    ASSERT_TRUE(status);
    EXPECT_NE(status->last_error.find("os error"), std::string::npos) << status->last_error;
    EXPECT_FALSE(status->streaming);
    const auto before = std::chrono::steady_clock::now();
    sender.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(SenderDial, PairingChangeDialsTheNewHub) {
    StandinProcess first(json{{"ingest", {{{"hub_name", "Main Hall"}}}}});
    StandinProcess second(json{{"ingest", {{{"hub_name", "Side Hall"}}}}});
    CameraSender sender = streaming_sender(first, pairing_to(first.port()));
    EXPECT_EQ(sender.status().peer_hub_name, "Main Hall");
    sender.set_hub_pairing(pairing_to(second.port()));
    EXPECT_TRUE(first.next_event("ingest-closed"));
    IngestLog log;
    ASSERT_TRUE(read_until(second, log, [](const json& r) { return is_type(r, "stream_config"); }));
    EXPECT_EQ(message_type(log.frames.front()), "hello");
    EXPECT_TRUE(await_status(sender, [](const SenderStatus& s) { return s.streaming && s.peer_hub_name == "Side Hall"; }));
}

TEST(SenderStop, SendsCloseNormalAfterTheQueue) {
    StandinProcess standin(json{{"ingest", {json::object()}}});
    CameraSender sender = streaming_sender(standin);
    push_picture(sender, true, 33'333);
    push_picture(sender, false, 33'333);
    sender.stop();
    IngestLog log;
    ASSERT_TRUE(read_until(standin, log, [](const json& r) { return r["event"] == "ingest-frame" && r["opcode"] == 8; }));
    EXPECT_EQ(log.frames.back()["close_code"], 1000);
    EXPECT_EQ(log.frames.back()["close_reason"], "");
    int pictures = 0;
    for (const json& frame : log.frames) pictures += message_type(frame) == "frame" ? 1 : 0;
    EXPECT_EQ(pictures, 2);
}

TEST(SenderStop, CutsAConnectionThatCannotTakeItsQueue) {
    StandinProcess standin(json{{"ingest", {{{"read_rate", 4000}, {"recv_buffer", 4096}, {"quiet", true}}}}});
    CameraSender sender = streaming_sender(standin);
    push_picture(sender, true, 16'666, 400'000);
    for (int i = 0; i < 13; ++i) push_picture(sender, false, 16'666, 400'000);
    // More than the socket buffers take: the writer stays blocked with media queued.
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(sender.status().queued_media_us, 0u);
    const auto before = std::chrono::steady_clock::now();
    sender.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

TEST(SenderStop, WithoutAPairingTheThreadWaitsAndStops) {
    CameraSender sender = spawn_sender();
    sender.set_stream_config(test_stream_config());
    std::this_thread::sleep_for(50ms);
    const SenderStatus status = sender.status();
    EXPECT_FALSE(status.streaming);
    EXPECT_FALSE(status.waiting_for_config);
    EXPECT_EQ(status.last_error, "");
    sender.stop();
    sender.stop();
}

TEST(SenderSpawn, RefusesWhatItCannotDo) {
    protocol::SenderConfig periodic = test_sender_config();
    periodic.loss = {1, 1, 0, 0};
    EXPECT_FALSE(CameraSender::spawn(periodic));
}

}  // namespace
}  // namespace corvantine::test
