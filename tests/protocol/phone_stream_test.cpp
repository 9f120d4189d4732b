// The stream checker fed by the phone stand-in (tests/peers/phone_standin.py)
// over a real connection: this side dials the phone, answers its WebSocket
// upgrade, reads its frames and passes every binary message through the
// checker, answering probes, asking for a key frame and telling it it is on air,
// as a receiver does. One case per behaviour of the stand-in, each checked on
// both sides: what the checker made of the stream, and what the phone says it
// sent and received.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "protocol/check/stream_checker.h"
#include "protocol/timing/now_us.h"
#include "protocol/timing/timing_stats.h"
#include "protocol/ws/percent_coding.h"
#include "protocol/ws/ws_frame.h"
#include "protocol/ws/ws_handshake.h"

namespace corvantine::protocol {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kMessageLimit = 8 * 1024 * 1024;
constexpr const char* kObsId = "0123456789abcdef0123456789abcdef";
const std::string kCameraName = "Gym A/1 \xC3\xA9";

// The phone stand-in as a child process: its records, one JSON object a line.
class Phone {
public:
    explicit Phone(std::vector<std::string> options)
        : process_(arguments(std::move(options)), /*with_input=*/true) {
        const auto first = next();
        if (first && first->value("event", "") == "listening") port_ = first->value("port", 0);
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    std::optional<json> next(std::chrono::milliseconds timeout = 60s) {
        const auto line = process_.read_line(timeout);
        if (!line) return std::nullopt;
        json record = json::parse(*line, nullptr, false);
        if (!record.is_discarded()) records_.push_back(record);
        return record;
    }
    // Reads records until one of this event; nothing when it does not come.
    std::optional<json> until(const std::string& event) {
        for (auto record = next(); record; record = next()) {
            if (record->value("event", "") == event) return record;
        }
        return std::nullopt;
    }
    const std::vector<json>& records() const { return records_; }
    bool cue(const std::string& line) { return process_.write_line(line); }
    int wait() { return process_.wait(); }

private:
    static std::vector<std::string> arguments(std::vector<std::string> options) {
        std::vector<std::string> argv = {CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/phone_standin.py",
                                         "--connections", "1", "--name", kCameraName, "--id", "cam-42",
                                         "--width", "320", "--height", "240", "--seconds", "1", "--keyint", "1000",
                                         "--clock-offset-us", "123456789000"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    corvantine::test::PeerProcess process_;
    int port_ = 0;
    std::vector<json> records_;
};

struct FrameSeen {
    Track track;
    std::uint32_t epoch;
    std::uint32_t sequence;
    bool key;
    std::uint32_t lost_before;
    std::optional<std::int64_t> latency_us;  // arrival - (capture + offset), when the offset is known
    bool units_whole;  // video: length-prefixed units that fill the payload exactly
    std::uint8_t first_unit_type;
};

// What the receiving side saw on one connection.
struct Link {
    std::optional<UpgradeRequest> request;
    bool silent_before_cue = false;
    std::vector<std::size_t> events;  // StreamEvent alternatives, in order
    std::optional<Hello> hello;
    std::vector<StreamConfig> configs;
    std::vector<FrameSeen> frames;
    std::size_t probes = 0;
    std::size_t samples = 0;
    std::optional<StreamError> refused;
    std::optional<std::pair<std::uint16_t, std::string>> phone_close;
    std::optional<std::string> read_error;
    std::optional<std::string> write_error;  // the first failed write

    std::size_t count(Track track) const {
        std::size_t n = 0;
        for (const FrameSeen& f : frames) n += f.track == track;
        return n;
    }
};

// How the receiving side behaves.
struct Receiver {
    bool cue_allow = false;            // check that the phone waits, then send "allow"
    std::size_t key_request_after = 0;  // video frames before a key-frame request (0: none)
    std::size_t end_after = 0;          // video frames before this side closes with 1000 (0: never)
};

FrameSeen seen(const CheckedFrame& f) {
    FrameSeen s{f.frame.track, f.frame.epoch, f.frame.sequence, f.frame.key_frame, f.lost_before, std::nullopt, true, 0};
    if (f.clock_offset_us) {
        s.latency_us = static_cast<std::int64_t>(f.arrival_us - f.frame.capture_us) - *f.clock_offset_us;
    }
    if (f.frame.track == Track::Video) {
        const ByteView p = f.frame.payload;
        std::size_t at = 0;
        while (s.units_whole && at < p.size()) {
            if (p.size() - at < 6) {
                s.units_whole = false;
                break;
            }
            const std::size_t length = std::size_t{p[at]} << 24 | std::size_t{p[at + 1]} << 16 |
                                       std::size_t{p[at + 2]} << 8 | p[at + 3];
            if (length < 2 || length > p.size() - at - 4) s.units_whole = false;
            if (at == 0 && s.units_whole) s.first_unit_type = (p[4] >> 1) & 0x3F;
            at += 4 + length;
        }
        s.units_whole = s.units_whole && at == p.size() && !p.empty();
    }
    return s;
}

Bytes close_payload(std::uint16_t code) { return StreamError{"", code}.close_payload(); }

Link receive(Phone& phone, const Receiver& how) {
    Link link;
    auto address = resolve_host_port("127.0.0.1:" + std::to_string(phone.port()), std::chrono::steady_clock::now() + 2s);
    if (!address || address->empty()) return link;
    auto dialed = Socket::connect(address->front(), 2s);
    EXPECT_TRUE(dialed.has_value()) << dialed.error().text;
    if (!dialed) return link;
    const Socket& socket = *dialed;

    auto request = read_ws_upgrade_request(socket, 10s);
    EXPECT_TRUE(request.has_value()) << request.error().text;
    if (!request) return link;
    link.request = *request;
    EXPECT_TRUE(socket.set_write_timeout(2s).has_value());
    const HttpHeader headers[] = {{"corvantine-obs", percent_encode("Studio PC")}, {"corvantine-obs-id", kObsId}};
    EXPECT_TRUE(send_ws_upgrade_answer(socket, request->key, headers).has_value());
    // A guard against a phone that goes quiet: no case waits this long.
    EXPECT_TRUE(socket.set_read_timeout(30s).has_value());

    if (how.cue_allow) {
        EXPECT_TRUE(phone.until("waiting_for_allow").has_value());
        auto readable = socket.wait_readable(300);
        link.silent_before_cue = readable.has_value() && !*readable;
        EXPECT_TRUE(phone.cue("allow"));
    }

    WsStream stream(socket);
    StreamChecker checker;
    TimingStats stats;
    Bytes scratch;
    bool on_air_sent = false;
    // After this side's Close only what the phone still sends is read, until its
    // own Close: a refused stream no longer goes through the checker.
    bool closing = false;
    auto write = [&](const ControlMessage& message) {
        if (closing) return;
        const Bytes bytes = ControlMessage::to_bytes(message);
        auto written = send_ws_frame(socket, kWsBinary, bytes, std::nullopt, scratch);
        if (!written && !link.write_error) link.write_error = written.error().text;
    };
    auto close_with = [&](const Bytes& payload) {
        EXPECT_TRUE(send_ws_frame(socket, kWsClose, payload, std::nullopt, scratch).has_value());
        closing = true;
    };
    for (;;) {
        auto message = recv_ws_message(stream, kMessageLimit);
        if (!message) {
            link.read_error = message.error().text;
            break;
        }
        if (message->opcode == kWsClose) {
            const Bytes& p = message->payload;
            if (!closing && p.size() >= 2) {
                link.phone_close = {static_cast<std::uint16_t>(p[0] << 8 | p[1]), std::string(p.begin() + 2, p.end())};
            }
            break;
        }
        if (message->opcode != kWsBinary || link.refused) continue;
        const std::uint64_t arrival = now_us();
        auto checked = checker.accept(message->payload, arrival);
        if (!checked) {
            link.refused = checked.error();
            close_with(checked.error().close_payload());
            continue;
        }
        if (checked->reply) write(*checked->reply);
        const StreamEvent& event = checked->event;
        link.events.push_back(event.value.index());
        if (const Hello* h = event.get_if<Hello>()) link.hello = *h;
        if (const StreamConfig* c = event.get_if<StreamConfig>()) link.configs.push_back(*c);
        if (event.is<Probe>()) ++link.probes;
        if (const CameraStatus* s = event.get_if<CameraStatus>(); s && s->accepts_on_air() && !on_air_sent) {
            write(ControlMessage(ControlMessage::OnAir{true}));
            on_air_sent = true;
        }
        if (const CheckedFrame* f = event.get_if<CheckedFrame>()) {
            link.frames.push_back(seen(*f));
            stats.record_frame({f->frame.track, f->frame.capture_us, f->arrival_us, f->clock_offset_us}, f->lost_before);
            if (f->frame.track != Track::Video) continue;
            const std::size_t videos = link.count(Track::Video);
            if (videos == how.key_request_after) write(ControlMessage(ControlMessage::KeyFrameRequest{}));
            if (videos % 10 == 0) {
                if (auto report = stats.report(arrival + 1'000'000)) {
                    write(ControlMessage(ControlMessage::ReceiverReport::from(*report)));
                }
            }
            if (videos == how.end_after && !closing) close_with(close_payload(1000));
        }
    }
    link.samples = checker.clock().size();
    (void)socket.shutdown(SD_BOTH);
    return link;
}

std::vector<json> of_event(const std::vector<json>& records, const std::string& event) {
    std::vector<json> out;
    for (const json& r : records) {
        if (r.value("event", "") == event) out.push_back(r);
    }
    return out;
}

std::vector<json> received(const std::vector<json>& records, const std::string& type) {
    std::vector<json> out;
    for (const json& r : of_event(records, "received")) {
        if (r["message"].value("type", "") == type) out.push_back(r["message"]);
    }
    return out;
}

// What every connection shows, whatever the case.
void check_common(const Link& link, const json& ended) {
    ASSERT_TRUE(link.request.has_value());
    ASSERT_TRUE(link.request->camera.has_value()) << "the phone names its camera";
    EXPECT_EQ(link.request->camera->name, kCameraName);
    EXPECT_EQ(link.request->camera->id, "cam-42");
    // Sequence numbers never go back within an epoch, and every gap is counted.
    std::optional<std::uint32_t> last[2];
    std::uint32_t epoch = 0;
    for (const FrameSeen& f : link.frames) {
        if (f.epoch != epoch) last[0] = last[1] = std::nullopt;
        epoch = f.epoch;
        auto& previous = last[static_cast<std::size_t>(f.track)];
        EXPECT_EQ(f.lost_before, f.sequence - (previous ? *previous + 1 : 0));
        previous = f.sequence;
        if (f.track == Track::Video) {
            EXPECT_TRUE(f.units_whole) << "video frame " << f.sequence;
        }
        // The clock samples put the phone's capture times on this side's clock,
        // 123456 s apart; what is left is the time on the way.
        if (f.latency_us) {
            EXPECT_GT(*f.latency_us, -500'000) << f.sequence;
            EXPECT_LT(*f.latency_us, 5'000'000) << f.sequence;
        }
    }
    if (!link.refused) {
        EXPECT_EQ(ended.value("video_frames", -1), static_cast<int>(link.count(Track::Video)))
            << "every video frame the phone sent was read";
        EXPECT_EQ(ended.value("sound_frames", -1), static_cast<int>(link.count(Track::Sound)));
        EXPECT_EQ(ended.value("probes", -1), static_cast<int>(link.probes));
    }
}

struct PhoneStreamCase {
    const char* name;
    std::vector<std::string> phone;
    Receiver receiver;
    std::function<void(const Link&, const std::vector<json>&)> expect;
};

void expect_refused(const Link& link, const std::vector<json>& records, const StreamError& error) {
    ASSERT_TRUE(link.refused.has_value());
    EXPECT_EQ(*link.refused, error);
    const auto ended = of_event(records, "ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].value("closed_by", ""), "receiver");
    EXPECT_EQ(ended[0].value("code", 0), error.close_code);
    EXPECT_EQ(ended[0].value("reason", ""), error.reason) << "the phone got the close code and the reason";
}

const std::vector<PhoneStreamCase>& phone_stream_cases() {
    static const std::vector<PhoneStreamCase> table = {
        {"a stream in real time", {"--frames", "45", "--seconds", "2"}, {false, 10, 45},
         [](const Link& link, const std::vector<json>& records) {
             ASSERT_TRUE(link.hello.has_value());
             EXPECT_EQ(link.hello->version, 5);
             EXPECT_EQ(link.hello->camera_id, "cam-42");
             EXPECT_EQ(link.hello->camera_name, kCameraName);
             ASSERT_EQ(link.configs.size(), 1u);
             const StreamConfig& config = link.configs[0];
             EXPECT_EQ(config.codec, VideoCodec::Hevc);
             EXPECT_EQ(config.width, 320);
             EXPECT_EQ(config.height, 240);
             EXPECT_EQ(config.fps, 30);
             ASSERT_GE(config.record.size(), 23u);
             EXPECT_EQ(config.record[0], 1) << "an hvcC record";
             ASSERT_TRUE(config.audio.has_value());
             EXPECT_EQ(config.audio->sample_rate, 48000u);
             EXPECT_EQ(config.audio->channels, 2);
             EXPECT_EQ(config.audio->audio_specific_config, (Bytes{0x11, 0x90})) << "AAC-LC, 48 kHz, stereo";
             EXPECT_EQ(link.count(Track::Video), 45u);
             EXPECT_GT(link.count(Track::Sound), 50u) << "1.5 s of AAC frames of 1024 samples";
             for (const FrameSeen& f : link.frames) EXPECT_EQ(f.lost_before, 0u);
             ASSERT_FALSE(link.frames.empty());
             EXPECT_TRUE(link.frames[0].key);
             EXPECT_TRUE(link.frames[0].first_unit_type == 19 || link.frames[0].first_unit_type == 20 ||
                         link.frames[0].first_unit_type == 39)
                 << int(link.frames[0].first_unit_type);
             // The key-frame request after the 10th video frame brings a key frame.
             std::size_t video = 0, keys_after_request = 0;
             for (const FrameSeen& f : link.frames) {
                 if (f.track != Track::Video) continue;
                 if (++video > 10 && f.key) ++keys_after_request;
             }
             EXPECT_EQ(keys_after_request, 1u);
             EXPECT_GE(link.probes, 4u);
             EXPECT_GE(link.samples, 3u) << "each answered probe gives a sample";
             std::size_t with_latency = 0;
             for (const FrameSeen& f : link.frames) with_latency += f.latency_us.has_value();
             EXPECT_GT(with_latency, link.frames.size() / 2);
             const auto answered = of_event(records, "answered");
             ASSERT_EQ(answered.size(), 1u);
             EXPECT_EQ(answered[0].value("obs", ""), "Studio%20PC");
             EXPECT_EQ(answered[0].value("obs_id", ""), kObsId);
             EXPECT_EQ(received(records, "key_frame_request").size(), 1u);
             const auto on_air = received(records, "on_air");
             ASSERT_EQ(on_air.size(), 1u);
             EXPECT_TRUE(on_air[0].value("on_air", false));
             EXPECT_GE(received(records, "receiver_report").size(), 1u);
             EXPECT_EQ(received(records, "probe_answer").size(), link.probes);
             const auto ended = of_event(records, "ended");
             ASSERT_EQ(ended.size(), 1u);
             EXPECT_EQ(ended[0].value("closed_by", ""), "receiver");
             EXPECT_EQ(ended[0].value("code", 0), 1000);
             EXPECT_EQ(ended[0].value("key_frames", -1), 2);
         }},
        {"the hello once the user allows the computer", {"--fast", "--allow-on-stdin", "--frames", "5"}, {true, 0, 5},
         [](const Link& link, const std::vector<json>&) {
             EXPECT_TRUE(link.silent_before_cue) << "nothing before the Allow";
             ASSERT_FALSE(link.events.empty());
             EXPECT_TRUE(link.hello.has_value());
             EXPECT_EQ(link.count(Track::Video), 5u);
         }},
        {"the hello after a timed Allow wait", {"--fast", "--allow-ms", "200", "--frames", "5"}, {false, 0, 5},
         [](const Link& link, const std::vector<json>& records) {
             EXPECT_TRUE(link.hello.has_value());
             std::vector<std::string> order;
             for (const json& r : records) {
                 const std::string e = r.value("event", "");
                 if (e == "waiting_for_allow" || e == "allowed" || (e == "sent" && r.value("type", "") == "hello")) {
                     order.push_back(e);
                 }
             }
             EXPECT_EQ(order, (std::vector<std::string>{"waiting_for_allow", "allowed", "sent"}));
         }},
        {"a hello of version 4", {"--fast", "--version", "4"}, {},
         [](const Link& link, const std::vector<json>& records) {
             expect_refused(link, records, {"Update Corvantine Camera from the App Store", 4001});
             EXPECT_TRUE(link.events.empty());
         }},
        {"a hello of version 6", {"--fast", "--version", "6"}, {},
         [](const Link& link, const std::vector<json>& records) {
             expect_refused(link, records, {"Update Corvantine on the computer", 4002});
             EXPECT_TRUE(link.events.empty());
         }},
        {"the phone closes with a reason", {"--fast", "--close-after", "6", "--close-reason", "Camera stopped on the phone"},
         {},
         [](const Link& link, const std::vector<json>& records) {
             ASSERT_TRUE(link.phone_close.has_value());
             EXPECT_EQ(link.phone_close->first, 1000);
             EXPECT_EQ(link.phone_close->second, "Camera stopped on the phone");
             EXPECT_FALSE(link.refused.has_value());
             EXPECT_EQ(link.count(Track::Video), 6u);
             const auto ended = of_event(records, "ended");
             ASSERT_EQ(ended.size(), 1u);
             EXPECT_EQ(ended[0].value("closed_by", ""), "phone");
         }},
        {"a message that does not read", {"--fast", "--broken-after", "3"}, {},
         [](const Link& link, const std::vector<json>& records) {
             expect_refused(link, records, {"message is truncated", 1002});
             EXPECT_EQ(link.count(Track::Video), 3u);
         }},
        {"a gap in the video sequence", {"--fast", "--gap-after", "5", "--gap", "3", "--frames", "10"}, {false, 0, 10},
         [](const Link& link, const std::vector<json>&) {
             EXPECT_FALSE(link.refused.has_value());
             std::vector<std::pair<std::uint32_t, std::uint32_t>> lost;
             for (const FrameSeen& f : link.frames) {
                 if (f.lost_before != 0) lost.push_back({static_cast<std::uint32_t>(f.track), f.lost_before});
                 if (f.track == Track::Video && f.lost_before != 0) {
                     EXPECT_EQ(f.sequence, 8u);
                 }
             }
             EXPECT_EQ(lost, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 3}}));
         }},
        {"a gap in the sound sequence", {"--fast", "--gap-after", "5", "--gap-track", "sound", "--frames", "10"},
         {false, 0, 10},
         [](const Link& link, const std::vector<json>&) {
             std::vector<std::pair<std::uint32_t, std::uint32_t>> lost;
             for (const FrameSeen& f : link.frames) {
                 if (f.lost_before != 0) lost.push_back({static_cast<std::uint32_t>(f.track), f.lost_before});
             }
             EXPECT_EQ(lost, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}}));
         }},
        {"the phone ends its stream with 1000", {"--fast", "--frames", "5", "--then", "close"}, {},
         [](const Link& link, const std::vector<json>& records) {
             ASSERT_TRUE(link.phone_close.has_value());
             EXPECT_EQ(*link.phone_close, (std::pair<std::uint16_t, std::string>{1000, ""}));
             EXPECT_EQ(link.count(Track::Video), 5u);
             EXPECT_EQ(of_event(records, "ended")[0].value("closed_by", ""), "phone");
         }},
        {"the phone drops the connection", {"--fast", "--frames", "5", "--then", "end"}, {},
         [](const Link& link, const std::vector<json>&) {
             EXPECT_FALSE(link.phone_close.has_value());
             ASSERT_TRUE(link.read_error.has_value()) << "the stream just ends";
             EXPECT_EQ(link.count(Track::Video), 5u);
         }},
        {"a camera that takes no on-air flag", {"--fast", "--no-on-air", "--frames", "5"}, {false, 0, 5},
         [](const Link& link, const std::vector<json>& records) {
             EXPECT_EQ(link.count(Track::Video), 5u);
             EXPECT_TRUE(received(records, "on_air").empty());
         }},
        {"a new epoch", {"--fast", "--new-epoch-after", "5", "--frames", "10"}, {false, 0, 10},
         [](const Link& link, const std::vector<json>&) {
             EXPECT_FALSE(link.refused.has_value());
             ASSERT_EQ(link.configs.size(), 2u);
             EXPECT_EQ(link.configs[0].epoch, 1u);
             EXPECT_EQ(link.configs[1].epoch, 2u);
             std::vector<std::uint32_t> video_epoch2;
             for (const FrameSeen& f : link.frames) {
                 EXPECT_EQ(f.lost_before, 0u);
                 if (f.track == Track::Video && f.epoch == 2) video_epoch2.push_back(f.sequence);
             }
             EXPECT_EQ(video_epoch2, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
             for (const FrameSeen& f : link.frames) {
                 if (f.track == Track::Video && f.epoch == 2) {
                     EXPECT_TRUE(f.key) << "the new epoch starts with a key frame";
                     break;
                 }
             }
         }},
    };
    return table;
}

// One test per case of the table, so that the cases run side by side.
class PhoneStream : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PhoneStream, CheckerFedByThePhoneStandIn) {
    const PhoneStreamCase& c = phone_stream_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    Phone phone(c.phone);
    ASSERT_NE(phone.port(), 0) << "the stand-in did not start";
    const Link link = receive(phone, c.receiver);
    ASSERT_TRUE(phone.until("done").has_value()) << "the phone ended its connection";
    EXPECT_EQ(phone.wait(), 0);
    const auto ended = of_event(phone.records(), "ended");
    ASSERT_EQ(ended.size(), 1u);
    check_common(link, ended[0]);
    // Only a phone that went away makes a write fail.
    if (!link.read_error) {
        EXPECT_FALSE(link.write_error.has_value()) << *link.write_error;
    }
    c.expect(link, phone.records());
}

// Dials the phone and reads its upgrade request.
struct Dialed {
    Socket socket;
    std::optional<UpgradeRequest> request;
};

Dialed dial(const Phone& phone) {
    Dialed d;
    auto address = resolve_host_port("127.0.0.1:" + std::to_string(phone.port()), std::chrono::steady_clock::now() + 2s);
    if (!address || address->empty()) return d;
    auto dialed = Socket::connect(address->front(), 2s);
    if (!dialed) return d;
    d.socket = std::move(*dialed);
    auto request = read_ws_upgrade_request(d.socket, 10s);
    if (request) d.request = std::move(*request);
    return d;
}

TEST(PhoneStandIn, TakesTheRefusalOfItsRequest) {
    Phone phone({"--fast"});
    Dialed d = dial(phone);
    ASSERT_TRUE(d.request.has_value());
    const std::string_view refusal = kWsRefusal;
    ASSERT_TRUE(d.socket.write_all({reinterpret_cast<const std::uint8_t*>(refusal.data()), refusal.size()}).has_value());
    d.socket.reset();
    const auto refused = phone.until("refused");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->value("status", 0), 503);
    ASSERT_TRUE(phone.until("done").has_value());
    EXPECT_TRUE(of_event(phone.records(), "answered").empty());
    EXPECT_EQ(phone.wait(), 0);
}

// A phone on Wi-Fi is dialed over its cable too before the first connection
// ends: it answers the second connection while the first streams, each with a
// hello of its own.
TEST(PhoneStandIn, ServesTwoConnectionsSideBySide) {
    Phone phone({"--connections", "2", "--fast", "--frames", "3"});
    Dialed first = dial(phone);
    ASSERT_TRUE(first.request.has_value());
    Dialed second = dial(phone);
    ASSERT_TRUE(second.request.has_value()) << "the second request comes while the first is open";
    Bytes scratch;
    for (Dialed* d : {&first, &second}) {
        ASSERT_TRUE(send_ws_upgrade_answer(d->socket, d->request->key, {}).has_value());
    }
    for (Dialed* d : {&second, &first}) {
        WsStream stream(d->socket);
        StreamChecker checker;
        auto message = recv_ws_message(stream, kMessageLimit);
        ASSERT_TRUE(message.has_value()) << message.error().text;
        auto checked = checker.accept(message->payload, now_us());
        ASSERT_TRUE(checked.has_value()) << checked.error().reason;
        EXPECT_TRUE(checked->event.is<Hello>());
        ASSERT_TRUE(send_ws_frame(d->socket, kWsClose, close_payload(1000), std::nullopt, scratch).has_value());
        for (auto rest = recv_ws_message(stream, kMessageLimit); rest && rest->opcode != kWsClose;
             rest = recv_ws_message(stream, kMessageLimit)) {
        }
        d->socket.reset();
    }
    ASSERT_TRUE(phone.until("done").has_value());
    std::vector<int> ended;
    for (const json& r : of_event(phone.records(), "ended")) {
        EXPECT_EQ(r.value("code", 0), 1000);
        ended.push_back(r.value("connection", 0));
    }
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<int>{1, 2}));
    EXPECT_EQ(phone.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PhoneStream, ::testing::Range<std::size_t>(0, phone_stream_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             bool upper = true;
                             for (const char ch : std::string(phone_stream_cases()[info.param].name)) {
                                 if (ch == ' ' || ch == '-') {
                                     upper = true;
                                 } else if (std::isalnum(static_cast<unsigned char>(ch))) {
                                     name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                                     upper = false;
                                 }
                             }
                             return name;
                         });

}  // namespace
}  // namespace corvantine::protocol
