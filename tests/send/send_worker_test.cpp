// The send worker in real libobs, on a clock the test moves: what the filter's
// status says and when it sends, a failure's ten seconds, Tessary going away
// and coming back, the settings changing the pairing and the filter's removal.

#include <gtest/gtest.h>

#include <corvantine_platform/obs_graphics.h>
#include <corvantine_platform/video_device.h>
#include <corvantine_platform/video_encoder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/windows_error.h"
#include "obs_host.h"
#include "pattern_source.h"
#include "plugin/send/filter/send_filter.h"
#include "plugin/send/worker/send_sound.h"
#include "plugin/send/worker/send_worker.h"
#include "plugin/source_status.h"
#include "plugin/standin_process.h"
#include "plugin/threads_named.h"
#include "send_filter_support.h"
#include "sender/sender_peer.h"
#include "support/platform_calls.h"

namespace corvantine::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The outer bound of a wait for an event, which ends as soon as the event happens:
// under ThreadSanitizer on a loaded machine the encoder takes seconds per picture.
constexpr std::chrono::milliseconds kWorkerPatience = 60s;

// The worker's clock: the steady clock, or frozen where the test moves it.
std::atomic<bool> frozen{false};
std::atomic<std::int64_t> fake_ms{0};
std::atomic<std::uint64_t> frozen_reads{0};
const send::WorkerTime fake_epoch = std::chrono::steady_clock::now();
send::WorkerTime fake_now() {
    if (!frozen.load()) return std::chrono::steady_clock::now();
    // Counted before the time is read: a read counted after a move sees the moved time.
    frozen_reads.fetch_add(1);
    return fake_epoch + std::chrono::milliseconds(fake_ms.load());
}

// Moves the frozen clock on to `ms` in half-second steps. After each the worker
// reads the clock three times, however slowly it turns: a turn reads it at most
// three times, its decision first, so a whole decision saw every step.
void advance_clock_to(std::int64_t ms) {
    while (fake_ms.load() < ms) {
        fake_ms.store(std::min<std::int64_t>(fake_ms.load() + 500, ms));
        const std::uint64_t seen = frozen_reads.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (frozen_reads.load() < seen + 3) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the worker stopped reading its clock at " << fake_ms.load() << " ms";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void clocked_worker(std::string uuid, std::shared_ptr<send::SendState> state, std::uint32_t rate,
                    std::uint32_t channels) {
    const send::WorkerClock clock = fake_now;
    send::run_send_worker(uuid, *state, rate, channels, clock);
}

const send::SendFilterType clocked_type{clocked_worker, send::send_capture_sound};
constexpr const char* kClockedId = "corvantine_send_clocked";

void register_clocked_filter() {
    static const bool registered = [] {
        ObsHost& host = ObsHost::get();
        obs_source_info info = send::send_filter_info(&clocked_type);
        info.id = kClockedId;
        obs_register_source(&info);
        host.set_filter_add(kClockedId, send::send_filter_add);
        return true;
    }();
    (void)registered;
}

json settings_for(const StandinProcess& standin, const std::string& hub_id = "venue-1") {
    return {{"hub", standin.hub()}, {"hub_id", hub_id}};
}

bool is_event(const json& r, const char* event) { return r["event"] == event; }
bool is_message(const json& r, const char* type) { return is_event(r, "ingest-frame") && message_type(r) == type; }

// Reads until the stand-in has read the camera's hello (unless it is the last
// record read), its stream configuration and its first picture, which must be a
// key picture; each within the time-out.
testing::AssertionResult streams_to(StandinProcess& standin, IngestLog& log,
                                    std::chrono::milliseconds timeout = kWorkerPatience) {
    const bool greeted = !log.frames.empty() && is_message(log.frames.back(), "hello");
    if (!greeted && !read_until(standin, log, [](const json& r) { return is_message(r, "hello"); }, timeout)) {
        return testing::AssertionFailure() << "no hello";
    }
    if (!read_until(standin, log, [](const json& r) { return is_message(r, "stream_config"); }, timeout)) {
        return testing::AssertionFailure() << "no stream configuration";
    }
    if (!read_until(
            standin, log, [](const json& r) { return is_message(r, "frame") && r["message"]["track"] == 0; }, timeout)) {
        return testing::AssertionFailure() << "no picture";
    }
    if (log.frames.back()["message"]["key_frame"] != true) return testing::AssertionFailure() << "no key picture first";
    return testing::AssertionSuccess();
}

class SendWorkerInObs : public testing::Test {
protected:
    void SetUp() override {
        use_obs_adapter();
        corvantine_platform::set_hardware_encoders({corvantine_platform::SimulatedEncoder{kObsAdapter}});
        // OBS's device exists before any failure is injected, as OBS makes it at start.
        ASSERT_NE(corvantine_platform::obs_d3d11_device(), nullptr);
        register_clocked_filter();
        frozen.store(false);
        fake_ms.store(0);
        ObsHost::get().clear_lines();
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : ObsHost::get().lines_containing("Send to Corvantine")) {
                std::cerr << "obs: " << line << "\n";
            }
        }
        if (filter_ != nullptr) remove_filter();
        if (parent_ != nullptr) ObsHost::release_and_wait(parent_);
        corvantine_platform::clear_failures();
        corvantine_platform::set_encoder_faults({});
        frozen.store(false);
    }

    void attach(std::uint32_t width, std::uint32_t height, const json& settings, bool enabled = true) {
        parent_ = create_pattern_source(width, height, true);
        obs_data_t* data = obs_data_create_from_json(settings.dump().c_str());
        filter_ = obs_source_create_private(kClockedId, "send", data);
        obs_data_release(data);
        obs_source_set_enabled(filter_, enabled);
        ObsHost::get().add_filter(parent_, filter_);
    }
    void remove_filter() {
        obs_source_filter_remove(parent_, filter_);
        ObsHost::release_and_wait(filter_);
        filter_ = nullptr;
    }
    void update(const json& settings) {
        obs_data_t* data = obs_data_create_from_json(settings.dump().c_str());
        obs_source_update(filter_, data);
        obs_data_release(data);
    }

    obs_source_t* parent_ = nullptr;
    obs_source_t* filter_ = nullptr;
};

struct StatusCase {
    const char* label;
    std::uint32_t width;  // 0: the parent has no picture
    bool enabled;
    json ingest;          // the stand-in's answer on its ingest path
    const char* hub_id;
    const char* status;
    bool dials;           // a sender reaches the ingest path
};
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.label; }

class SendStatusTable : public SendWorkerInObs, public testing::WithParamInterface<StatusCase> {};

TEST_P(SendStatusTable, StatusFollowsTheRunAndTheSender) {
    const StatusCase& c = GetParam();
    StandinProcess standin(json{{"ingest", {c.ingest}}});
    attach(c.width, c.width * 9 / 16, settings_for(standin, c.hub_id), c.enabled);
    EXPECT_TRUE(status_becomes(filter_, c.status)) << "status: " << status_of(filter_);
    if (c.dials) {
        EXPECT_TRUE(standin.next_event("ingest", kWorkerPatience));
    } else {
        EXPECT_FALSE(standin.next_event("ingest", 500ms)) << "no sender may dial";
    }
    // The status is logged once per change, however often the worker looks at it.
    std::this_thread::sleep_for(500ms);
    const std::string line = std::string("Send to Corvantine (pattern): ") + c.status;
    EXPECT_EQ(ObsHost::get().lines_containing(line).size(), 1u) << line;
}

const json kNamedHub = {{"hub_name", "Venue Hall"}, {"hub_id", "venue-1"}};
const json kUnnamedHub = {{"hub_id", "venue-1"}};
const json kRefusing = {{"hub_id", "venue-1"},
                        {"steps", {{{"await", "hello"}}, {{"close", {{"code", 4001}, {"reason", "This camera is not allowed"}}}}}}};

INSTANTIATE_TEST_SUITE_P(
    Lines, SendStatusTable,
    testing::Values(StatusCase{"off", 1920, false, kNamedHub, "venue-1", "Off", false},
                    StatusCase{"noPicture", 0, true, kNamedHub, "venue-1", "No picture from this source", false},
                    StatusCase{"sendingToNamedHub", 1920, true, kNamedHub, "venue-1", "Sending to Venue Hall", true},
                    StatusCase{"sendingToUnnamedHub", 640, true, kUnnamedHub, "venue-1", "Sending to Corvantine",
                               true},
                    StatusCase{"refusedByTessary", 1920, true, kRefusing, "venue-1", "This camera is not allowed",
                               true},
                    // Tessary answered the upgrade and refused it: it is answering, and says so.
                    StatusCase{"upgradeRefused", 1920, true, {{"refuse", 404}}, "venue-1",
                               "Tessary refused: HTTP/1.1 404 Refused", true},
                    // A remote hub without its ID is not dialed at all.
                    StatusCase{"remoteHubWithoutId", 1920, true, kNamedHub, "", "Tessary isn't answering", false}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.label); });

TEST_F(SendWorkerInObs, RemoteHubWithoutIdIsLoggedAsAnError) {
    StandinProcess standin(json{{"ingest", {kNamedHub}}});
    attach(1920, 1080, settings_for(standin, ""));
    EXPECT_TRUE(ObsHost::get().wait_for_line(
        [](const std::string& l) { return l.ends_with("] Send to Corvantine: another computer's Tessary needs its ID"); }, kWorkerPatience));
}

TEST_F(SendWorkerInObs, AFailureBlocksNewRunsForTenSeconds) {
    StandinProcess standin(json{{"ingest", {kNamedHub}}});
    // The encoder cannot find OBS's adapter once: its run fails at 0 s, the
    // clock standing still until the test moves it.
    frozen.store(true);
    fail_device_call("CreateDXGIFactory1", E_FAIL, 1);
    attach(1920, 1080, settings_for(standin));
    EXPECT_TRUE(ObsHost::get().wait_for_line(
        [](const std::string& l) { return l.find("] Send to Corvantine: no graphics adapter") != std::string::npos; }, kWorkerPatience));
    ASSERT_TRUE(standin.next_event("ingest", kWorkerPatience)) << "the failed run dialed";
    ASSERT_TRUE(standin.next_event("ingest-closed", kWorkerPatience)) << "and ended";

    advance_clock_to(9'500);
    EXPECT_EQ(status_of(filter_), "This computer can't send video to Corvantine");
    EXPECT_FALSE(standin.next_event("ingest", 300ms)) << "a run started within 10 s";

    advance_clock_to(10'500);
    frozen.store(false);  // the steady clock lies further on still
    IngestLog log;
    EXPECT_TRUE(standin.next_event("ingest", kWorkerPatience));
    EXPECT_TRUE(streams_to(standin, log));
    EXPECT_TRUE(status_becomes(filter_, "Sending to Venue Hall")) << status_of(filter_);
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();
}

// The fault is set once the encoder has handed over more pictures than it may
// take, so it fails on its next one after delivering; the new encoder takes as
// many before the fault could reach it too.
// A loaded machine may keep an encoder's first picture past the stall rule, and
// its run then rightly fails with only the stall logged besides the fault's
// error: only such a run gives way to the next, and at most three are tried.
TEST_F(SendWorkerInObs, AnEncoderThatFailsAfterDeliveringIsReopenedAndItsOwnErrorLogged) {
    constexpr unsigned kTaken = 20;
    // E_UNEXPECTED told by the encoder's event or met on the way in, or, where
    // the machine kept the event waiting three seconds, the stall.
    const std::string unexpected = hresult_text(static_cast<HRESULT>(0x8000FFFFu));
    const std::string stall = "the encoder gave no picture";
    const std::vector<std::string> own = {"the encoder took no picture: " + unexpected,
                                          "the encoder gave no picture: " + unexpected, stall};
    StandinProcess standin(json{{"ingest", {kNamedHub}}});
    attach(1920, 1080, settings_for(standin));
    IngestLog log;
    // Reads pictures of this connection: after a key picture when `keyed` is
    // false, more than kTaken; true when a new connection's hello came first.
    const auto read_pictures = [&](bool keyed) {
        std::size_t pictures = 0;
        bool ended = false;
        EXPECT_TRUE(read_until(standin, log, [&](const json& r) {
            if (is_message(r, "hello")) return ended = true;
            if (is_message(r, "frame") && r["message"]["track"] == 0) {
                if (keyed) ++pictures;
                else keyed = r["message"]["key_frame"] == true;
            }
            return pictures > kTaken;
        }, kWorkerPatience)) << "no pictures";
        return ended;
    };
    const auto errors = [] { return ObsHost::get().lines_containing("] Send to Corvantine: "); };
    // Whether the errors of this try, from `from` on, are the stall and, at
    // `fault` when given, the fault's error, with at least one stall.
    const auto ended_by_stall = [&](std::size_t from, std::optional<std::size_t> fault) {
        const auto lines = errors();
        std::size_t stalls = 0;
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].ends_with("] Send to Corvantine: " + stall)) ++stalls;
            else if (i != fault) return false;
        }
        return stalls > 0;
    };
    ASSERT_TRUE(streams_to(standin, log));
    std::size_t from = 0;
    for (int attempt = 1;; ++attempt) {
        const auto try_again = [&] {
            from = errors().size();
            return streams_to(standin, log);
        };
        if (read_pictures(true)) {
            ASSERT_TRUE(ended_by_stall(from, std::nullopt) && attempt < 3)
                << "the connection ended before the fault, try " << attempt;
            ASSERT_TRUE(try_again());
            continue;
        }
        const std::size_t before = errors().size();
        const std::size_t failures = ObsHost::get().lines_containing("can't send").size();
        corvantine_platform::EncoderFaults faults;
        faults.error_after_inputs = kTaken;
        corvantine_platform::set_encoder_faults(faults);
        const bool logged_one = eventually([&] { return errors().size() > before; }, kWorkerPatience);
        corvantine_platform::set_encoder_faults({});
        ASSERT_TRUE(logged_one) << "no error logged";
        const auto logged = errors();
        const std::string error = logged[before].substr(logged[before].find("] Send to Corvantine: ") + 22);
        EXPECT_NE(std::find(own.begin(), own.end(), error), own.end()) << "not the encoder's own text: " << error;
        // The run goes on: a new encoder's key picture and more reach the
        // stand-in on the same connection.
        if (read_pictures(false)) {
            ASSERT_TRUE(ended_by_stall(from, before) && attempt < 3) << "the run ended after the fault, try " << attempt;
            ASSERT_TRUE(try_again());
            continue;
        }
        EXPECT_TRUE(status_becomes(filter_, "Sending to Venue Hall")) << status_of(filter_);
        EXPECT_EQ(ObsHost::get().lines_containing("can't send").size(), failures) << "the run did not fail";
        break;
    }
}

// The encoder's thread stores its failure before any picture came out: that
// text is logged, the run ends and the status tells the failure.
TEST_F(SendWorkerInObs, AnEncoderThatFailsBeforeDeliveringEndsTheRunWithItsOwnError) {
    StandinProcess standin(json{{"ingest", {kNamedHub}}});
    corvantine_platform::EncoderFaults faults;
    faults.provides_samples = false;
    corvantine_platform::set_encoder_faults(faults);
    frozen.store(true);  // the failure's ten seconds do not run out meanwhile
    attach(1920, 1080, settings_for(standin));
    // A loaded machine may keep the first picture past the stall rule: that run
    // ends with the stall, and the next, ten seconds on, meets the same fault.
    for (int attempt = 1;; ++attempt) {
        std::string error;
        ASSERT_TRUE(ObsHost::get().wait_for_line(
            [&](const std::string& l) {
                if (l.find("] Send to Corvantine: ") == std::string::npos) return false;
                error = l;
                return true;
            },
            kWorkerPatience));
        if (error.ends_with("] Send to Corvantine: the encoder gives no pictures of its own")) break;
        ASSERT_TRUE(error.ends_with("] Send to Corvantine: the encoder gave no picture") && attempt < 3)
            << error << ", try " << attempt;
        ObsHost::get().clear_lines();
        advance_clock_to(fake_ms.load() + 10'500);
    }
    advance_clock_to(fake_ms.load() + 1'000);  // status steps on the frozen clock
    EXPECT_TRUE(status_becomes(filter_, "This computer can't send video to Corvantine")) << status_of(filter_);
    EXPECT_TRUE(ObsHost::get().lines_containing("the encoder stopped").empty());
}

// Whether the parent makes sound (a tone) or is of a type without sound.
class FirstStream : public SendWorkerInObs, public testing::WithParamInterface<bool> {};

// Logged when a run's encoder has pictures inside and gives none for three seconds.
constexpr const char* kEncoderStall = "] Send to Corvantine: the encoder gave no picture";

// Each connection is a stream of its own, checked from its hello on. Under
// ThreadSanitizer on a loaded machine the simulated encoder's x265 can take
// seconds a picture, and the three-second rule then rightly ends the run; the
// next run dials again with a new sender. Only a connection ended so, with the
// stall logged, gives way to the next, and at most three are tried.
TEST_P(FirstStream, AConnectionsFirstConfigurationNamesSoundOnlyForAParentWithSoundAndItsFirstKeyPictureArrives) {
    const bool sound = GetParam();
    StandinProcess standin(json{{"ingest", {kNamedHub}}});
    if (sound) {
        attach(1920, 1080, settings_for(standin));
    } else {
        parent_ = create_silent_pattern_source(1920, 1080);
        obs_data_t* data = obs_data_create_from_json(settings_for(standin).dump().c_str());
        filter_ = obs_source_create_private(kClockedId, "send", data);
        obs_data_release(data);
        ObsHost::get().add_filter(parent_, filter_);
    }
    IngestLog log;
    std::size_t stalls = 0;
    for (int connection = 1;; ++connection) {
        ASSERT_TRUE(streams_to(standin, log)) << "connection " << connection;
        std::size_t hello = log.frames.size() - 1;
        while (!is_message(log.frames[hello], "hello")) --hello;
        std::vector<json> configs;
        json first_picture;
        for (std::size_t i = hello; i < log.frames.size(); ++i) {
            const json& r = log.frames[i];
            if (message_type(r) == "stream_config") configs.push_back(r["message"]);
            if (message_type(r) == "frame" && r["message"]["track"] == 0) {
                first_picture = r["message"];
                break;
            }
        }
        ASSERT_EQ(configs.size(), 1u) << "one stream, started once";
        if (sound) {
            ASSERT_TRUE(configs[0]["audio"].is_object()) << configs[0].dump();
            EXPECT_EQ(configs[0]["audio"]["channels"], 2);
        } else {
            EXPECT_TRUE(configs[0]["audio"].is_null()) << "no sound track that would stay empty: " << configs[0].dump();
        }
        ASSERT_FALSE(first_picture.is_null());
        EXPECT_EQ(first_picture["key_frame"], true);
        EXPECT_EQ(first_picture["epoch"], configs[0]["epoch"]);
        EXPECT_EQ(first_picture["sequence"], 0) << "the stream's first picture is its first key picture";
        // Sound follows in the same stream, which no second configuration restarts;
        // without sound, thirty pictures on, still the one stream.
        int pictures = 0;
        ASSERT_TRUE(read_until(standin, log, [&](const json& r) {
            if (is_message(r, "frame") && r["message"]["track"] == 0) ++pictures;
            return is_message(r, "hello") || is_message(r, "stream_config") ||
                   (is_message(r, "frame") && r["message"]["track"] == 1) || (!sound && pictures == 30);
        }));
        if (is_message(log.frames.back(), "hello")) {
            const std::size_t logged = ObsHost::get().lines_containing(kEncoderStall).size();
            ASSERT_GT(logged, stalls) << "connection " << connection << " ended without an encoder stall";
            ASSERT_LT(connection, 3) << "the encoder stalled on every connection";
            stalls = logged;
            continue;
        }
        if (sound) {
            EXPECT_TRUE(is_message(log.frames.back(), "frame")) << log.frames.back().dump();
        } else {
            EXPECT_EQ(pictures, 30) << log.frames.back().dump();
        }
        break;
    }
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();
}

INSTANTIATE_TEST_SUITE_P(Parents, FirstStream, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithSound" : "WithoutSound");
                         });

TEST_F(SendWorkerInObs, TessaryGoingAwayAndComingBack) {
    auto first = std::make_unique<StandinProcess>(json{{"ingest", {kNamedHub}}});
    const int port = first->port();
    attach(1920, 1080, settings_for(*first));
    IngestLog log;
    ASSERT_TRUE(streams_to(*first, log));
    EXPECT_TRUE(status_becomes(filter_, "Sending to Venue Hall")) << status_of(filter_);

    // On a loaded machine the sender's redial and the encoder's restart take
    // their time: wait for each state generously rather than for a pace.
    first.reset();
    EXPECT_TRUE(status_becomes(filter_, "Tessary isn't answering", kWorkerPatience)) << status_of(filter_);

    StandinProcess again(json{{"port", port}, {"ingest", {kNamedHub}}});
    IngestLog second;
    EXPECT_TRUE(streams_to(again, second, kWorkerPatience)) << "the same run dials Tessary again";
    EXPECT_TRUE(status_becomes(filter_, "Sending to Venue Hall", kWorkerPatience)) << status_of(filter_);
    EXPECT_TRUE(second.faults.empty()) << second.faults.front();
}

TEST_F(SendWorkerInObs, SettingsChangeThePairing) {
    StandinProcess first(json{{"ingest", {kNamedHub}}});
    StandinProcess second(json{{"ingest", {{{"hub_name", "Annex"}, {"hub_id", "venue-2"}}}}});
    attach(1920, 1080, settings_for(first));
    IngestLog log;
    ASSERT_TRUE(streams_to(first, log));
    EXPECT_TRUE(status_becomes(filter_, "Sending to Venue Hall")) << status_of(filter_);

    update(settings_for(second, "venue-2"));
    EXPECT_TRUE(first.next_event("ingest-closed", kWorkerPatience)) << "the old hub's connection ends";
    IngestLog moved;
    EXPECT_TRUE(streams_to(second, moved));
    EXPECT_TRUE(status_becomes(filter_, "Sending to Annex")) << status_of(filter_);
    const auto hello = std::find_if(moved.frames.begin(), moved.frames.end(),
                                    [](const json& r) { return message_type(r) == "hello"; });
    ASSERT_NE(hello, moved.frames.end());
}

TEST_F(SendWorkerInObs, RemovingTheFilterStopsEverythingAndLeavesNoThread) {
    StandinProcess standin(json{{"ingest", {kNamedHub}}});
    attach(1920, 1080, settings_for(standin));
    IngestLog log;
    ASSERT_TRUE(streams_to(standin, log));
    // Threads a worker starts unnamed carry its name on Linux, so these are at least one.
    EXPECT_GE(threads_named("corvantine-send"), 1u);
    // The reader the sender starts carries its name until it names itself.
    EXPECT_TRUE(threads_named_become("camera-sender", 1));
    // A run a loaded machine ended by the stall rule has no encoder until the next.
    EXPECT_TRUE(eventually([] { return threads_named("corvantine-enco") >= 1; }, kWorkerPatience));

    remove_filter();
    EXPECT_TRUE(read_until(standin, log, [](const json& r) { return is_event(r, "ingest-closed"); }));
    EXPECT_TRUE(threads_named_become("corvantine-send", 0));
    EXPECT_TRUE(threads_named_become("camera-sender", 0));
    EXPECT_TRUE(threads_named_become("camera-sender-r", 0));
    EXPECT_TRUE(threads_named_become("corvantine-enco", 0));
    // The camera ended its stream with a normal close.
    const auto close = std::find_if(log.frames.begin(), log.frames.end(),
                                    [](const json& r) { return r["opcode"] == 8; });
    ASSERT_NE(close, log.frames.end());
    EXPECT_EQ((*close)["close_code"], 1000);
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();
}

}  // namespace
}  // namespace corvantine::test
