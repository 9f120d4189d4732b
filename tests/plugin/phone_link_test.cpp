// Phone links against the phone stand-in (tests/peers/phone_standin.py), found
// on the simulated DNS-SD network or through the USB multiplexer stand-in
// (tests/peers/usbmux_standin.py): the answer to the phone's upgrade, what the
// link sends back, what its watchers' queues get, and how a link ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/windows_error.h"
#include "plugin/direct/connection_event.h"
#include "plugin/direct/direct_camera.h"
#include "plugin/direct/direct_phones.h"
#include "plugin/direct/direct_state.h"
#include "plugin/hub/fetch_camera_list.h"
#include "plugin/worker/connection_slot.h"
#include "protocol/check/stream_error.h"
#include "protocol/dns_sd_support.h"
#include "protocol/usbmux_support.h"
#include "protocol/wire/camera_message.h"
#include "protocol/ws/socket.h"
#include "refusing_port.h"
#include "support/peer_process.h"

namespace corvantine::plugin {
namespace {

using corvantine::protocol::CameraMessage;
using corvantine::test::eventually;
using corvantine::test::Multiplexer;
using corvantine::test::PeerProcess;
using nlohmann::json;
using namespace std::chrono_literals;
namespace dns_sd = corvantine_platform::dns_sd;

// The module identity the link sends; the first test checks the phone received it as obs_id.
constexpr const char* kPluginId = "00112233445566778899aabbccddeeff";
// The default wait for any phone record or queue event, generous so that a loaded machine does not
// fail the tests.
constexpr auto kLinkPatience = 20s;

// The phone stand-in; every record it printed is kept, in order.
class Phone {
public:
    explicit Phone(std::vector<std::string> options, const std::string& id = "cam-1",
                   const std::string& name = "Gym A")
        : process_(arguments(id, name, std::move(options)), /*with_input=*/true) {
        if (const auto first = next("listening")) port_ = (*first)["port"].get<int>();
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    void allow() { EXPECT_TRUE(process_.write_line("allow")); }

    // The first record not handed out before that matches; waits for it. The
    // records read while a wait ran out are still offered to the next.
    std::optional<json> until(const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds timeout = kLinkPatience) {
        // Looks first through records already read but not handed out, in order.
        for (std::size_t i = taken_; i < records_.size(); ++i) {
            if (match(records_[i])) {
                // Records skipped on the way to this match are no longer offered, because taken_
                // jumps past them.
                taken_ = i + 1;
                return records_[i];
            }
        }
        // Reads more records into records_ until one matches or the wait runs out. On success
        // every record read so far counts as taken. On timeout taken_ is left alone, so those
        // records stay offered.
        auto found = corvantine::test::next_event(process_, match, timeout, &records_);
        if (found) taken_ = records_.size();
        return found;
    }
    std::optional<json> next(const std::string& event, std::chrono::milliseconds timeout = kLinkPatience) {
        return until([&](const json& r) { return r["event"] == event; }, timeout);
    }
    std::optional<json> received(const std::string& type, std::chrono::milliseconds timeout = kLinkPatience) {
        return until([&](const json& r) { return r["event"] == "received" && r["message"]["type"] == type; },
                     timeout);
    }
    // Every record read so far.
    const std::vector<json>& records() const { return records_; }

private:
    // Fixes the stream every test relies on: 320x180 at 30 fps from a one-second clip cached under
    // the build directory. The caller's options are appended after these.
    static std::vector<std::string> arguments(const std::string& id, const std::string& name,
                                              std::vector<std::string> options) {
        std::vector<std::string> argv = {CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/phone_standin.py",
                                         "--id", id, "--name", name, "--width", "320", "--height", "180",
                                         "--fps", "30", "--seconds", "1",
                                         "--clip-cache", std::string(CORVANTINE_BUILD_DIR) + "/phone-clips"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    PeerProcess process_;
    int port_ = 0;
    std::vector<json> records_;
    // Index of the first record not yet handed out by until.
    std::size_t taken_ = 0;
};

// What a popped message is.
enum class Kind { Config, KeyFrame, Frame, Sound, Other };

// A message that does not decode counts as Other. A decoded Frame is split by track first, so a
// sound frame is never counted as a picture, and then by its key-frame flag.
Kind kind_of(const PhoneMessage& message) {
    auto decoded = CameraMessage::decode(*message);
    if (!decoded) return Kind::Other;
    if (decoded->is<corvantine::protocol::StreamConfig>()) return Kind::Config;
    if (const auto* frame = decoded->get_if<CameraMessage::Frame>()) {
        if (frame->track == corvantine::protocol::Track::Sound) return Kind::Sound;
        return frame->key_frame ? Kind::KeyFrame : Kind::Frame;
    }
    return Kind::Other;
}

// Pops until the queue closes or `enough` says so; the kinds popped.
template <class Enough>
std::vector<Kind> pop_kinds(PhoneQueue& queue, Enough enough, std::chrono::milliseconds timeout = kLinkPatience) {
    // Each pop waits at most 100'000 of the queue's units, so both the deadline and enough are
    // checked again between pops. An empty pop adds nothing, and a closed queue ends the loop at
    // once.
    std::vector<Kind> kinds;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!enough(kinds) && std::chrono::steady_clock::now() < deadline) {
        const PhonePop popped = queue.pop(100'000);
        if (popped.closed) break;
        if (popped.message) kinds.push_back(kind_of(popped.message));
    }
    return kinds;
}

std::size_t count(const std::vector<Kind>& kinds, Kind kind) {
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

// True only when a pop reports the queue closed before the deadline; any messages popped meanwhile
// are thrown away.
bool closes(PhoneQueue& queue, std::chrono::milliseconds timeout = kLinkPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (queue.pop(100'000).closed) return true;
    }
    return false;
}

// The sockets this process holds open (Linux's descriptor list).
std::size_t open_sockets() {
    std::size_t sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0) ++sockets;
    }
    return sockets;
}

// Runs on the simulated DNS-SD network of DnsSdTest. It keeps one direct state per test and the
// lines that state logged.
class PhoneLinkTest : public corvantine::test::DnsSdTest {
protected:
    // Shuts down the direct state before the base tear-down, so no link thread is still using the
    // simulated network when it goes.
    void TearDown() override {
        if (state_) shutdown_direct(*state_);
        DnsSdTest::TearDown();
    }

    // The computer name "Studio PC" is what the phone later sees, percent-encoded. The log
    // callback is called from link threads, so lines_ is guarded by its own lock.
    void make_state(std::optional<corvantine::protocol::UsbmuxConnector> connector = std::nullopt,
                    PhoneLinkLimits limits = {}) {
        state_ = new_direct_state("Studio PC", kPluginId, std::move(connector));
        state_->log = [this](std::string_view line) {
            const std::lock_guard hold(lines_lock_);
            lines_.emplace_back(line);
        };
        // limits is replaced as a whole; tests that change patience midway assign it again
        // directly.
        state_->limits = limits;
    }

    // The phone on the network at 127.0.0.1, announced as `id`; true once Direct to OBS lists it.
    bool announce(const Phone& phone, const std::wstring& id = L"cam-1") {
        dns_sd::publish(corvantine::test::camera_service(L"Gym A", {127, 0, 0, 1}, phone.port(), id));
        // Copies each wide character into a char, which keeps the ASCII ids these tests use
        // unchanged.
        const std::string narrow(id.begin(), id.end());
        return eventually([&] {
            for (const auto& listed : list_direct_phones(*state_)) {
                if (listed.camera_id == narrow) return true;
            }
            return false;
        });
    }

    // The hub is a port that refuses connections, so only the direct road is left. An empty result
    // means no road to the camera, which some tests expect.
    std::optional<DirectWatch> watch(bool sound = true, const std::string& id = "cam-1") {
        SourceSettings settings;
        settings.hub = tessary_.hub();  // not answering: no obstacle to the phone
        settings.camera = id;
        return start_direct_camera(state_, settings, sound);
    }

    std::vector<std::string> lines() {
        const std::lock_guard hold(lines_lock_);
        return lines_;
    }
    bool logged(const std::string& line, std::chrono::milliseconds timeout = kLinkPatience) {
        return eventually(
            [&] {
                const auto all = lines();
                return std::find(all.begin(), all.end(), line) != all.end();
            },
            timeout);
    }
    // Read under the state's lock, because link threads add and remove entries.
    std::size_t links() {
        const std::lock_guard hold(state_->lock);
        return state_->links.size();
    }

    corvantine::test::RefusingPort tessary_;
    std::shared_ptr<DirectState> state_;
    std::mutex lines_lock_;
    std::vector<std::string> lines_;
};

// No more messages than a queue holds, so a test thread that pops late on a
// loaded machine still finds them all: a configuration, 18 pictures and the
// 29 sound frames due before the 19th.
constexpr std::size_t kPicturesStreamed = 18;
// 1 configuration + 18 pictures + 29 sound frames = 48 messages must fit in one queue, so a late
// popper still sees them all.
static_assert(PhoneQueue::kSoundLimit >= 1 + kPicturesStreamed + 29);

TEST_F(PhoneLinkTest, AnswersWithTheModulesIdentityStreamsToItsWatcherAndClosesWhenItLeaves) {
    make_state();
    Phone phone({"--frames", std::to_string(kPicturesStreamed), "--then", "hold"});
    ASSERT_TRUE(announce(phone));
    auto watch_one = watch();
    ASSERT_TRUE(watch_one);
    const auto answered = phone.next("answered");
    ASSERT_TRUE(answered);
    // The space in the computer name reaches the phone percent-encoded.
    EXPECT_EQ((*answered)["obs"], "Studio%20PC");
    EXPECT_EQ((*answered)["obs_id"], kPluginId);

    // Stops at 18 pictures, counting key frames as pictures too, or when the queue closes.
    const auto kinds = pop_kinds(*watch_one->queue(), [](const auto& k) {
        return count(k, Kind::Frame) + count(k, Kind::KeyFrame) >= kPicturesStreamed;
    });
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], Kind::Config);
    EXPECT_EQ(kinds[1], Kind::KeyFrame);
    EXPECT_EQ(count(kinds, Kind::Frame) + count(kinds, Kind::KeyFrame), kPicturesStreamed);
    EXPECT_GE(count(kinds, Kind::Sound), 20u);
    EXPECT_TRUE(link_state(*watch_one).is<PhoneLinkState::Streaming>());
    EXPECT_TRUE(logged("cam-1: direct from Gym A over Wi-Fi"));
    // Probes are answered and a report goes back once a second.
    ASSERT_TRUE(phone.received("probe_answer"));
    const auto report = phone.received("receiver_report", 5s);
    ASSERT_TRUE(report);
    EXPECT_GT((*report)["message"]["frames"].get<int>(), 0);

    // Counted before the last watcher leaves, to show that ending the link this way adds no log
    // line.
    const auto logged_before = lines().size();
    // Dropping the only watcher is what ends the link; the phone then sees a normal close (1000)
    // from the receiver.
    watch_one.reset();
    const auto ended = phone.next("ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["closed_by"], "receiver");
    EXPECT_EQ((*ended)["code"], 1000);
    EXPECT_GT((*ended)["answers"].get<int>(), 0);
    EXPECT_TRUE(eventually([&] { return links() == 0; }));
    EXPECT_EQ(lines().size(), logged_before) << "a link its last watcher ended logs nothing";
}

// A source's worker asks Tessary whether the camera is live with the request's
// socket in its connection slot: a cut (here a settings change) ends the wait
// for a Tessary that never answers, before the answer's deadline does.
TEST_F(PhoneLinkTest, ACutEndsTheWaitForTessarysListAtOnce) {
    // A phone is announced so the direct camera has somewhere to go once Tessary answers; the test
    // only cares about the Tessary wait.
    make_state();
    Phone phone({"--then", "hold"});
    ASSERT_TRUE(announce(phone));
    // A Tessary that takes the request and never answers.
    ASSERT_TRUE(corvantine::protocol::ensure_winsock());
    // Bound to port 0 on loopback, so the system picks a free port, which getsockname then reads
    // back into at.
    corvantine::protocol::Socket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    int length = sizeof at;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length);

    // The slot, stop flag and generation make up the cuttable context: fetch_camera_list_cuttable
    // parks its request socket in slot, where cut_connection can reach it from another thread.
    ConnectionSlot slot;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> generation{1};
    SourceSettings settings;
    settings.hub = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    settings.camera = "cam-1";
    std::optional<std::string> failure;
    // A separate thread is needed because start_direct_camera blocks inside the fetch callback
    // while Tessary stays silent.
    std::thread asker([&] {
        // The fetch callback replaces the default list request and keeps its error, so the test
        // can tell a cut from a timeout.
        static_cast<void>(start_direct_camera(state_, settings, false, [&](const SourceSettings& asked) {
            auto list = fetch_camera_list_cuttable({slot, stopping, generation}, asked, 1);
            if (!list) failure = list.error();
            return list;
        }));
    });
    // Waits until the module connects, then accepts and reads the request head but never answers
    // it.
    const auto ready = listener.wait_readable(10000);
    ASSERT_TRUE(ready && *ready) << "the list was never asked for";
    corvantine::protocol::Socket request(::accept(listener.get(), nullptr, nullptr));
    std::uint8_t head[512];
    ASSERT_TRUE(request.wait_readable(10000)) << "the request never came";
    ASSERT_TRUE(request.read(head));
    // Bumps the generation before the cut, as a settings change would, so the cut and the new
    // generation reach the asker together.
    generation = 2;
    cut_connection(slot);
    asker.join();
    // The cut, not the answer's deadline, ended the wait.
    ASSERT_TRUE(failure);
    // The error text carries the system code of a shut-down socket, which only a cut produces
    // here; a timeout would give a different code.
    EXPECT_NE(failure->find("(os error 10058)"), std::string::npos) << *failure;
}

TEST_F(PhoneLinkTest, TwoWatchersShareOneLinkAndOnlyTheOnePlayingSoundGetsSound) {
    make_state();
    Phone phone({"--then", "hold"});
    ASSERT_TRUE(announce(phone));
    auto with_sound = watch(true);
    ASSERT_TRUE(with_sound);
    // At least a configuration and a key frame reached the first watcher before the second one
    // arrives.
    ASSERT_GE(pop_kinds(*with_sound->queue(), [](const auto& k) { return count(k, Kind::KeyFrame) >= 1; }).size(), 2u);
    auto silent = watch(false);
    ASSERT_TRUE(silent);
    // Both watchers hold the same link object, and only one direct thread runs for it.
    EXPECT_EQ(silent->link(), with_sound->link());
    {
        const std::lock_guard hold(state_->lock);
        EXPECT_EQ(state_->direct_threads.size(), 1u);
    }
    // The link held a stream configuration: the newcomer makes it ask for a key frame.
    ASSERT_TRUE(phone.received("key_frame_request"));
    // The newcomer's queue starts with the configuration and then the requested key frame, and
    // stays free of sound because it was started without sound.
    const auto kinds = pop_kinds(*silent->queue(), [](const auto& k) { return count(k, Kind::Frame) >= 20; });
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], Kind::Config);
    EXPECT_EQ(kinds[1], Kind::KeyFrame);
    EXPECT_EQ(count(kinds, Kind::Sound), 0u);
    EXPECT_GE(count(pop_kinds(*with_sound->queue(), [](const auto& k) { return count(k, Kind::Sound) >= 5; }),
                    Kind::Sound),
              5u);

    with_sound.reset();
    // The phone must see no end within 500 ms while the silent watcher still holds the link.
    EXPECT_FALSE(phone.next("ended", 500ms)) << "one watcher is left";
    silent.reset();
    const auto ended = phone.next("ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["code"], 1000);
    EXPECT_EQ((*ended)["closed_by"], "receiver");
}

TEST_F(PhoneLinkTest, AWatcherThatFallsBehindMakesTheLinkAskForAKeyFrame) {
    make_state();
    // Fast, soundless frames with a key frame every 20, while nothing is popped, so the queue
    // fills quickly.
    Phone phone({"--fast", "--frames", "80", "--then", "hold", "--no-sound", "--keyint", "20"});
    ASSERT_TRUE(announce(phone));
    auto idle = watch(false);
    ASSERT_TRUE(idle);
    // Nothing is popped: the 32nd frame finds the queue full.
    ASSERT_TRUE(phone.received("key_frame_request"));
    // The queue never grows past its limit, even while the watcher falls behind.
    EXPECT_LE(idle->queue()->size(), idle->queue()->limit());
}

TEST_F(PhoneLinkTest, AStoppingLinkIsJoinedAndTheNextCallAfterItEndsDialsAgain) {
    make_state();
    Phone phone({"--then", "hold"});
    ASSERT_TRUE(announce(phone));
    auto first = watch();
    ASSERT_TRUE(first);
    ASSERT_TRUE(phone.next("answered"));
    // Kept to compare with the links later calls get.
    const auto link = first->link();
    first.reset();
    // The link may still be closing; a call now joins it or, once it ended, makes a new one.
    auto second = watch();
    ASSERT_TRUE(second);
    // If the second call joined the stopping link, that link still ends and closes the second
    // queue. Otherwise the second call got a fresh link.
    if (second->link() == link) {
        EXPECT_TRUE(closes(*second->queue()));
    }
    ASSERT_TRUE(phone.next("ended"));
    second.reset();
    // Whichever link the second call got must end before a third call dials anew.
    ASSERT_TRUE(eventually([&] { return links() == 0; }));
    auto third = watch();
    ASSERT_TRUE(third);
    EXPECT_NE(third->link(), link);
    ASSERT_TRUE(phone.next("answered"));
}

TEST_F(PhoneLinkTest, ASourceArrivingWhileTheLinkStillWaitsForTheRequestJoinsItInsteadOfDialingAgain) {
    make_state();
    // A phone that takes the connection and never sends its request: the link
    // waits its 2 s for it, deaf to its stop flag meanwhile.
    PeerProcess silent({CORVANTINE_PYTHON, "-c",
                        "import socket,sys\n"
                        "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(4)\n"
                        "print(l.getsockname()[1], flush=True)\n"
                        "c,_=l.accept()\n"
                        "print('accepted', flush=True)\n"
                        "sys.stdin.read()\n"},
                       /*with_input=*/true);
    // The peer's first line is its listening port, which is then published as cam-1.
    const auto port = silent.read_line();
    ASSERT_TRUE(port);
    dns_sd::publish(corvantine::test::camera_service(L"Gym A", {127, 0, 0, 1},
                                                     static_cast<std::uint16_t>(std::stoi(*port)), L"cam-1"));
    ASSERT_TRUE(eventually([&] { return !list_direct_phones(*state_).empty(); }));
    auto first = watch(false);
    ASSERT_TRUE(first);
    const auto link = first->link();
    // "accepted" shows that the link has dialed and now waits for the request.
    const auto accepted = silent.read_line();
    ASSERT_TRUE(accepted);
    ASSERT_EQ(*accepted, "accepted");
    first.reset();
    auto second = watch(false);
    ASSERT_TRUE(second);
    // Only one direct thread exists: the second call joined the stopping link instead of starting
    // one beside it.
    EXPECT_EQ(second->link(), link) << "the stopping link is joined, not dialed beside";
    {
        const std::lock_guard hold(state_->lock);
        EXPECT_EQ(state_->direct_threads.size(), 1u);
    }
    // The joined link still closes the second queue and is removed; only afterwards does a new
    // call get a different link.
    EXPECT_TRUE(closes(*second->queue())) << "the joined link still ends: its last watcher had left";
    EXPECT_TRUE(eventually([&] { return links() == 0; }));
    second.reset();
    auto third = watch(false);
    ASSERT_TRUE(third);
    EXPECT_NE(third->link(), link);
}

// first_sent is the value of the first on_air message the phone received, or empty if it got none.
struct OnAirCase {
    const char* label;
    bool accepts_on_air;
    bool watcher_on_air;
    std::optional<bool> first_sent;  // none: never sent
    friend void PrintTo(const OnAirCase& c, std::ostream* os) { *os << c.label; }
};

// The first two cases show either value is sent once the status allows it; the third shows nothing
// is sent to a phone started with --no-on-air.
const OnAirCase kOnAir[] = {
    {"on_air_after_the_status_allows_it", true, true, true},
    {"off_air_is_sent_too_once_allowed", true, false, false},
    {"never_to_a_phone_whose_status_lacks_the_bit", false, true, std::nullopt},
};

class PhoneLinkOnAir : public PhoneLinkTest, public testing::WithParamInterface<OnAirCase> {};

TEST_P(PhoneLinkOnAir, IsSentOnlyOnceTheCameraStatusAllowsIt) {
    const OnAirCase& c = GetParam();
    make_state();
    // 45 frames and then a close, so the records are complete once "ended" arrives.
    std::vector<std::string> options = {"--frames", "45", "--then", "close", "--no-sound"};
    if (!c.accepts_on_air) options.push_back("--no-on-air");
    Phone phone(options);
    ASSERT_TRUE(announce(phone));
    auto watched = watch(false);
    ASSERT_TRUE(watched);
    // The watcher's on-air wish is set right away, possibly before the phone's status arrives; the
    // check is that the link waits for the status.
    watched->queue()->set_on_air(c.watcher_on_air);
    ASSERT_TRUE(phone.next("ended"));
    std::optional<std::size_t> status_at, on_air_at;
    std::optional<bool> first;
    const auto& records = phone.records();
    // Finds the first status the phone sent and the first on_air message it received.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const json& r = records[i];
        if (!status_at && r["event"] == "sent" && r["type"] == "status") status_at = i;
        if (!on_air_at && r["event"] == "received" && r["message"]["type"] == "on_air") {
            on_air_at = i;
            first = r["message"]["on_air"].get<bool>();
        }
    }
    ASSERT_TRUE(status_at);
    EXPECT_EQ(first, c.first_sent);
    if (on_air_at) {
        // Only checked when an on_air message arrived: it must come after the status.
        EXPECT_GT(*on_air_at, *status_at);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PhoneLinkOnAir, testing::ValuesIn(kOnAir),
                         [](const auto& info) { return std::string(info.param.label); });

// failure is the text logged after the camera and phone names. receiver_close is the close code
// the phone saw from the link, and ended_reason is the reason held by the final Ended state.
struct EndCase {
    const char* label;
    std::vector<std::string> options;
    PhoneLinkLimits limits;
    std::string failure;                // after "cam-1: Gym A: "
    std::optional<int> receiver_close;  // the code the link closed with, when it did
    std::optional<std::string> ended_reason;  // the link's final state's reason
    bool streamed;  // a hello was accepted: the final state stays streaming
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }
};

// Version mismatches close with 4001 or 4002 before any hello. A broken message after three closes
// with 1002, yet the final state stays Streaming. The silence cases use limits {1,5} and {60,1},
// and both log 1 s.
const EndCase kEnds[] = {
    {"camera_too_old", {"--version", "4"}, {}, corvantine::protocol::kUpdateCameraApp, 4001, std::nullopt, false},
    {"computer_too_old", {"--version", "6"}, {}, corvantine::protocol::kUpdateComputer, 4002, std::nullopt, false},
    {"message_that_does_not_read", {"--broken-after", "3"}, {}, "message is truncated", 1002, std::nullopt, true},
    {"phone_closes_with_a_reason", {"--close-after", "5", "--close-reason", "Camera turned off"}, {},
     "Camera turned off", std::nullopt, "Camera turned off", false},
    {"phone_closes_without_a_reason", {"--frames", "5", "--then", "close"}, {}, "the phone closed the connection",
     std::nullopt, std::nullopt, true},
    {"phone_drops_the_stream", {"--frames", "5", "--then", "end"}, {}, "the phone ended the connection",
     std::nullopt, std::nullopt, true},
    {"silent_before_the_hello", {"--allow-on-stdin"}, {1, 5}, "nothing from the phone for 1 s", std::nullopt,
     std::nullopt, false},
    {"silent_after_the_hello", {"--frames", "5", "--then", "hold", "--probe-ms", "100000"}, {60, 1},
     "nothing from the phone for 1 s", std::nullopt, std::nullopt, true},
};

class PhoneLinkEnd : public PhoneLinkTest, public testing::WithParamInterface<EndCase> {};

TEST_P(PhoneLinkEnd, EndsTheLinkClosesTheQueueAndLogsWhy) {
    const EndCase& c = GetParam();
    make_state(std::nullopt, c.limits);
    std::vector<std::string> options = c.options;
    // Sound is turned off in every case, so only picture messages and the end reach the queue.
    options.push_back("--no-sound");
    Phone phone(options);
    ASSERT_TRUE(announce(phone));
    auto watched = watch(false);
    ASSERT_TRUE(watched);
    EXPECT_TRUE(closes(*watched->queue()));
    EXPECT_TRUE(logged("cam-1: Gym A: " + c.failure));
    // After a hello the final state stays Streaming. Otherwise it is Ended, with the phone's
    // reason when the phone gave one.
    const PhoneLinkState final_state = link_state(*watched);
    if (c.streamed) {
        EXPECT_TRUE(final_state.is<PhoneLinkState::Streaming>());
    } else {
        const auto* ended = final_state.get_if<PhoneLinkState::Ended>();
        ASSERT_NE(ended, nullptr);
        // reason is compared through an optional, so a null reason matches an empty expectation.
        EXPECT_EQ(ended->reason ? std::optional<std::string>(*ended->reason) : std::nullopt, c.ended_reason);
    }
    ConnectionStatus status;
    // allow_pending is set beforehand to show that every ending clears it.
    status.allow_pending = std::make_shared<const std::string>("Gym A");
    apply_connection_event(status, final_state);
    EXPECT_EQ(status.allow_pending, nullptr);
    // The status error takes the Ended state's reason; when there is none, it stays null.
    EXPECT_EQ(status.error ? std::optional<std::string>(*status.error) : std::nullopt, c.ended_reason);
    // When the link closed the connection itself, the phone received that close code with the same
    // failure text as its reason.
    if (c.receiver_close) {
        const auto phone_ended = phone.next("ended");
        ASSERT_TRUE(phone_ended);
        EXPECT_EQ((*phone_ended)["code"], *c.receiver_close);
        EXPECT_EQ((*phone_ended)["reason"], c.failure);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PhoneLinkEnd, testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PhoneLinkTest, WaitsForAllowOnWiFiAndLogsARepeatedFailureOnceUntilAHello) {
    // With limits {1,5}, the phone's 1500 ms wait for Allow outlasts the link's patience, so each
    // link ends before a hello.
    make_state(std::nullopt, {1, 5});
    Phone phone({"--allow-ms", "1500", "--frames", "3", "--then", "end", "--no-sound"});
    ASSERT_TRUE(announce(phone));
    const auto run_link = [&] {
        auto watched = watch(false);
        ASSERT_TRUE(watched);
        // The watcher must see AwaitingAllow, and the status built from it names the phone waiting
        // for Allow.
        ASSERT_TRUE(eventually([&] { return link_state(*watched).is<PhoneLinkState::AwaitingAllow>(); }));
        ConnectionStatus status;
        apply_connection_event(status, link_state(*watched));
        ASSERT_NE(status.allow_pending, nullptr);
        EXPECT_EQ(*status.allow_pending, "Gym A");
        EXPECT_TRUE(closes(*watched->queue()));
    };
    // Counts exact copies of a line among those logged so far.
    const auto times = [&](const std::string& line) {
        const auto all = lines();
        return std::count(all.begin(), all.end(), line);
    };
    // The phone's user is slower than the link's patience, twice: one line.
    run_link();
    run_link();
    // The thread logs after it closed the queue.
    EXPECT_TRUE(logged("cam-1: Gym A: nothing from the phone for 1 s"));
    EXPECT_TRUE(eventually([&] { return links() == 0; }));
    // Two failures before any hello, and the same text was logged only once.
    EXPECT_EQ(times("cam-1: Gym A: nothing from the phone for 1 s"), 1);
    // With more patience the phone streams, then drops the stream, twice: each
    // failure follows a hello, so each is logged.
    state_->limits = {3, 5};
    run_link();
    run_link();
    EXPECT_EQ(times("cam-1: direct from Gym A over Wi-Fi"), 2);
    EXPECT_TRUE(eventually([&] { return times("cam-1: Gym A: the phone ended the connection") == 2; }));
}

TEST_F(PhoneLinkTest, APhoneThatAnswersAsAnotherCameraIsRefusedAndItsEndpointBlocked) {
    make_state();
    Phone phone({"--no-sound"}, "cam-2", "Gym B");
    ASSERT_TRUE(announce(phone, L"cam-1"));
    auto watched = watch(false);
    ASSERT_TRUE(watched);
    const auto refused = phone.next("refused");
    ASSERT_TRUE(refused);
    // The link refuses the upgrade with 503 and closes the watcher's queue.
    EXPECT_EQ((*refused)["status"], 503);
    EXPECT_TRUE(closes(*watched->queue()));
    EXPECT_TRUE(logged("cam-1: Gym B answered in its place"));
    {
        const std::lock_guard hold(state_->registry->lock);
        ASSERT_EQ(state_->registry->blocked.size(), 1u);
        // The endpoint is blocked by address, port and the camera id it was announced as.
        EXPECT_EQ(state_->registry->blocked[0], (BlockedEndpoint{{127, 0, 0, 1}, phone.port(), "cam-1"}));
    }
    watched.reset();
    // The only road to cam-1 is now blocked, so a new watch finds none.
    EXPECT_FALSE(watch(false)) << "the blocked endpoint is no road";
}

TEST_F(PhoneLinkTest, APhoneWhoseRequestNamesNoCameraGetsTheRefusal) {
    make_state();
    // A phone app that names no camera: a plain upgrade request, then whatever comes back.
    PeerProcess raw({CORVANTINE_PYTHON, "-c",
                     "import socket,sys\n"
                     "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
                     "print(l.getsockname()[1], flush=True)\n"
                     "c,_=l.accept()\n"
                     "c.sendall(b'GET / HTTP/1.1\\r\\nHost: p\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n')\n"
                     "got=b''\n"
                     "while True:\n"
                     "    d=c.recv(100)\n"
                     "    if not d: break\n"
                     "    got+=d\n"
                     "print(repr(got), flush=True)\n"});
    const auto port = raw.read_line();
    ASSERT_TRUE(port);
    dns_sd::publish(corvantine::test::camera_service(L"Gym A", {127, 0, 0, 1},
                                                     static_cast<std::uint16_t>(std::stoi(*port)), L"cam-1"));
    ASSERT_TRUE(eventually([&] { return !list_direct_phones(*state_).empty(); }));
    auto watched = watch(false);
    ASSERT_TRUE(watched);
    const auto answer = raw.read_line();
    ASSERT_TRUE(answer);
    // The refusal is a bare 503 status line with no headers and no body.
    EXPECT_EQ(*answer, "b'HTTP/1.1 503 Service Unavailable\\r\\n\\r\\n'");
    EXPECT_TRUE(closes(*watched->queue()));
    EXPECT_TRUE(logged("cam-1: the phone's app named no camera"));
}

// The phone on a cable: the multiplexer stand-in bridges its port 14320 to the stand-in.
class PhoneLinkCable : public PhoneLinkTest {
protected:
    // The order matters: the bridge needs the phone's port, and the state needs the multiplexer's
    // connector.
    void start(const std::vector<std::string>& phone_options) {
        phone_.emplace(phone_options);
        ASSERT_GT(phone_->port(), 0);
        mux_.emplace(std::vector<std::string>{"--bridge", "14320:" + std::to_string(phone_->port())});
        ASSERT_GT(mux_->port(), 0);
        make_state(mux_->connector());
    }
    // True once the follower listens for phones: events reach only a follower already listening.
    bool follow() {
        // Once the multiplexer reports a listener, that answer is kept and never asked for again.
        if (!listened_) listened_ = mux_->listening();
        return listened_;
    }
    // Plugs the phone in; true once the follower's dialer learnt which camera it is.
    bool plug_in() {
        EXPECT_TRUE(follow());
        // Attaches device 5; the registry's cable_phones map is keyed by that device id.
        mux_->order({{"do", "attach"}, {"id", 5}, {"type", "USB"}, {"serial", "PHONE5"}});
        return eventually([&] {
            const std::lock_guard hold(state_->registry->lock);
            const auto found = state_->registry->cable_phones.find(5);
            return found != state_->registry->cable_phones.end() && found->second.camera_id == "cam-1";
        });
    }
    std::optional<Phone> phone_;
    std::optional<Multiplexer> mux_;
    bool listened_ = false;
};

TEST_F(PhoneLinkCable, APhoneOnTheCableIsDialedThroughTheServiceAndNeedsNoAllow) {
    start({"--allow-on-stdin", "--then", "hold", "--no-sound"});
    // The follower starts with the first watch; this one finds nothing yet.
    EXPECT_FALSE(watch(false));
    ASSERT_TRUE(plug_in());
    // The follower's own dial is turned away: no link waited for it.
    const auto refused = phone_->next("refused");
    ASSERT_TRUE(refused);
    auto watched = watch(false);
    ASSERT_TRUE(watched);
    ASSERT_TRUE(phone_->next("answered"));
    // The phone waits for Allow on stdin, yet the link stays in Dialing rather than AwaitingAllow,
    // since a cable connection needs no Allow.
    EXPECT_TRUE(link_state(*watched).is<PhoneLinkState::Dialing>()) << "no Allow on the cable";
    phone_->allow();
    EXPECT_TRUE(logged("cam-1: direct from Gym A over USB"));
    const auto kinds = pop_kinds(*watched->queue(), [](const auto& k) { return count(k, Kind::Frame) >= 5; });
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], Kind::Config);
    EXPECT_EQ(kinds[1], Kind::KeyFrame);
    watched.reset();
    const auto ended = phone_->next("ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["code"], 1000);
}

TEST_F(PhoneLinkCable, ALinkOnWiFiMovesToTheCableWhenThePhoneIsPluggedIn) {
    start({"--then", "hold", "--no-sound"});
    ASSERT_TRUE(announce(*phone_));
    auto watched = watch(false);
    ASSERT_TRUE(watched);
    EXPECT_TRUE(logged("cam-1: direct from Gym A over Wi-Fi"));
    ASSERT_TRUE(plug_in());
    EXPECT_TRUE(logged("cam-1: direct from Gym A over USB"));
    const auto wifi_ended = phone_->until([](const json& r) { return r["event"] == "ended" && r["connection"] == 1; });
    ASSERT_TRUE(wifi_ended);
    EXPECT_EQ((*wifi_ended)["closed_by"], "receiver");
    EXPECT_EQ((*wifi_ended)["code"], 1000);
    // The watcher goes on with the cable's stream: a new configuration and key frame.
    const auto kinds = pop_kinds(*watched->queue(), [](const auto& k) { return count(k, Kind::Config) >= 2 &&
                                                                          count(k, Kind::KeyFrame) >= 2; });
    EXPECT_GE(count(kinds, Kind::Config), 2u);
    EXPECT_TRUE(link_state(*watched).is<PhoneLinkState::Streaming>());
}

TEST_F(PhoneLinkCable, ALinkOnWiFiWhoseCableConnectionCannotBeAnsweredStaysOnWiFi) {
    start({"--then", "hold", "--no-sound"});
    ASSERT_TRUE(announce(*phone_));
    auto watched = watch(false);
    ASSERT_TRUE(watched);
    ASSERT_TRUE(logged("cam-1: direct from Gym A over Wi-Fi"));
    ASSERT_TRUE(follow());
    // The service resets the cable connection as soon as it passed the phone's
    // request on: the link's answer meets a connection that is gone.
    mux_->order({{"do", "reset_after_reply"}, {"id", 5}});
    // The count before plug-in is the baseline the failed cable connection must return to.
    const std::size_t sockets = open_sockets();
    ASSERT_TRUE(plug_in());
    ASSERT_TRUE(mux_->until([](const json& r) { return r["event"] == "reset"; }));
    EXPECT_TRUE(logged("cam-1: stays on Wi-Fi: the connection was lost: " +
                       corvantine::os_error_text(WSAECONNRESET)));
    // The cable connection is closed: no socket more than before the phone was plugged in.
    EXPECT_TRUE(eventually([&] { return open_sockets() == sockets; })) << open_sockets() << " for " << sockets;
    {
        // No pending cable connection is left on the link after the failure.
        const std::lock_guard hold(watched->link()->pending_lock);
        EXPECT_FALSE(watched->link()->pending.has_value());
    }
    // The Wi-Fi connection goes on: more frames than the queue held when the cable failed.
    const auto kinds = pop_kinds(*watched->queue(), [](const auto& k) {
        return count(k, Kind::Frame) + count(k, Kind::KeyFrame) >= 45;
    });
    EXPECT_GE(count(kinds, Kind::Frame) + count(kinds, Kind::KeyFrame), 45u);
    EXPECT_TRUE(link_state(*watched).is<PhoneLinkState::Streaming>());
    const auto all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), "cam-1: direct from Gym A over USB"), 0);
    // Within 200 ms the Wi-Fi connection has not ended; it ends only when the watcher leaves.
    EXPECT_FALSE(phone_->until([](const json& r) { return r["event"] == "ended" && r["connection"] == 1; }, 200ms));
    watched.reset();
    const auto ended = phone_->until([](const json& r) { return r["event"] == "ended" && r["connection"] == 1; });
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["closed_by"], "receiver");
    EXPECT_EQ((*ended)["code"], 1000);
}

// Roads to the phone that fail before any request was read.
enum class Road { BrowsedAddressRefuses, NoCableConnector, ServiceRefusesThePort, ServiceNeverAnswers };

// Pairs a case's printed label with the road it sets up.
struct UnreachableCase {
    const char* label;
    Road road;
    friend void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.label; }
};

// One failing road per case, each failing before any phone request is read.
const UnreachableCase kUnreachable[] = {
    {"nothing_listens_at_the_browsed_address", Road::BrowsedAddressRefuses},
    {"no_connector_to_the_cable", Road::NoCableConnector},
    {"the_service_finds_nothing_on_the_phones_port", Road::ServiceRefusesThePort},
    {"the_service_never_answers", Road::ServiceNeverAnswers},
};

// Builds on PhoneLinkCable so the cable roads can reuse start and plug_in.
class PhoneLinkUnreachable : public PhoneLinkCable, public testing::WithParamInterface<UnreachableCase> {
protected:
    // Makes the road; the failure the link must end with.
    std::string arrange(Road road) {
        // Each branch sets up the state itself, because the cable branches need the multiplexer's
        // connector.
        switch (road) {
            case Road::BrowsedAddressRefuses:
                make_state();
                // The announced port refuses connections, so the link fails while connecting.
                dns_sd::publish(corvantine::test::camera_service(L"Gym A", {127, 0, 0, 1},
                                                                 static_cast<std::uint16_t>(refusing_.port), L"cam-1"));
                EXPECT_TRUE(eventually([&] { return !list_direct_phones(*state_).empty(); }));
                return "not answering at 127.0.0.1:" + std::to_string(refusing_.port) + ": " +
                       corvantine::os_error_text(WSAECONNREFUSED);
            case Road::NoCableConnector: {
                make_state();
                // A phone known on the cable, and no service to reach it through.
                const std::lock_guard hold(state_->registry->lock);
                // The registry knows a cable phone, but the state has no connector to reach it.
                state_->registry->cable_phones[5] = CablePhone{"Gym A", "cam-1"};
                return "not answering on the cable: the cable is off";
            }
            case Road::ServiceRefusesThePort:
            case Road::ServiceNeverAnswers: {
                // After plug-in the multiplexer is ordered to answer the connect with result 3, or
                // to hold it so the link's connect wait runs out.
                start({"--no-sound"});
                EXPECT_FALSE(watch(false)) << "the follower starts with the first watch";
                EXPECT_TRUE(plug_in());
                const bool refuses = road == Road::ServiceRefusesThePort;
                mux_->order({{"do", "result"}, {"id", 5}, {"number", refuses ? json(3) : json("hold")}});
                return "not answering on the cable: " +
                       (refuses ? std::string("nothing listens on that port on the phone")
                                : corvantine::os_error_text(WSAETIMEDOUT));
            }
        }
        // Reached only if road holds a value no case handles.
        return {};
    }
    corvantine::test::RefusingPort refusing_;
};

TEST_P(PhoneLinkUnreachable, EndsTheLinkBeforeAnyHelloAndLogsWhy) {
    const std::string failure = arrange(GetParam().road);
    auto watched = watch(false);
    ASSERT_TRUE(watched);
    EXPECT_TRUE(closes(*watched->queue()));
    // No phone answered, so the line names no phone.
    EXPECT_TRUE(logged("cam-1: " + failure));
    const PhoneLinkState final_state = link_state(*watched);
    const auto* ended = final_state.get_if<PhoneLinkState::Ended>();
    ASSERT_NE(ended, nullptr);
    // A failure before any hello leaves the Ended state with no reason.
    EXPECT_EQ(ended->reason, nullptr);
    // Ended without a reason: the source's status keeps the text it showed.
    ConnectionStatus status;
    // The status already shows an error, and a reasonless end leaves that text unchanged.
    status.error = std::make_shared<const std::string>("Tessary is not answering: refused");
    apply_connection_event(status, final_state);
    ASSERT_NE(status.error, nullptr);
    EXPECT_EQ(*status.error, "Tessary is not answering: refused");
    EXPECT_TRUE(eventually([&] { return links() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, PhoneLinkUnreachable, testing::ValuesIn(kUnreachable),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PhoneLinkCable, ShutDownWithLiveLinksTheFollowerAndAHeldDialerReturnsPromptly) {
    start({"--then", "hold", "--no-sound"});
    ASSERT_TRUE(announce(*phone_));
    auto watched = watch(false);
    ASSERT_TRUE(watched);
    EXPECT_TRUE(logged("cam-1: direct from Gym A over Wi-Fi"));
    // A second phone on the cable whose connect the service never answers: its dialer waits.
    mux_->order({{"do", "result"}, {"id", 6}, {"number", "hold"}});
    mux_->order({{"do", "attach"}, {"id", 6}, {"type", "USB"}, {"serial", "PHONE6"}});
    // "holding" confirms the dialer is now waiting on the held connect.
    ASSERT_TRUE(mux_->until([](const json& r) { return r["event"] == "holding"; }));
    const auto began = std::chrono::steady_clock::now();
    // Timed because shutdown joins the link, the follower and the held dialer; a hang would block
    // here.
    shutdown_direct(*state_);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    RecordProperty("shutdown_ms", std::to_string(took.count()));
    std::cout << "shutdown_direct took " << took.count() << " ms\n";
    // A hang would be joined forever; the bound is the dialer's 5 s connect wait, far above its stop check.
    EXPECT_LT(took, 5s);
    // Shutdown has already ended the link, so its queue must be closed within a second.
    EXPECT_TRUE(closes(*watched->queue(), 1s));
    const auto ended = phone_->next("ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["code"], 1000);
    const std::lock_guard hold(state_->lock);
    // Shutdown leaves no direct thread and no follower behind.
    EXPECT_TRUE(state_->direct_threads.empty());
    EXPECT_FALSE(state_->follower.has_value());
}

}  // namespace
}  // namespace corvantine::plugin
