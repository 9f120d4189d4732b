/*
 * Runs one camera id's direct link from start to end and names its thread. It looks up a route,
 * dials the phone over Wi-Fi or the usbmux cable, reads and answers the phone's WebSocket upgrade,
 * then loops reading frames through the stream checker and pushing media into each watcher's queue
 * under the link's state lock. Receiver reports, key-frame requests and on-air changes go back to
 * the phone as control messages. A Wi-Fi link registers as a cable waiter, and a cable connection
 * left in its pending slot can take over mid-stream. At the end the link is marked ended, its
 * queues are closed, it leaves the direct state's map, and a failure line is logged unless it
 * repeats the last one.
 */
#include "plugin/direct/run_direct_camera.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/thread_name.h"
#include "plugin/direct/cable_follower.h"
#include "plugin/direct/direct_phones.h"
#include "plugin/socket/hub_socket.h"
#include "protocol/check/stream_checker.h"
#include "protocol/timing/now_us.h"
#include "protocol/timing/timing_stats.h"
#include "protocol/usbmux/usbmux_message.h"
#include "protocol/wire/control_message.h"
#include "protocol/wire/utf8.h"
#include "protocol/ws/percent_coding.h"
#include "protocol/ws/ws_frame.h"
#include "protocol/ws/ws_handshake.h"

namespace corvantine::plugin {

namespace {

using namespace std::chrono_literals;
using protocol::Socket;

// Limits for dialing Wi-Fi, reading the upgrade request, writing the answer and joining over the
// cable.
constexpr auto kDialTimeout = 2000ms;
constexpr auto kRequestTimeout = 2000ms;
constexpr auto kAnswerWriteTimeout = 2000ms;
constexpr auto kCableConnectTimeout = 5000ms;
// The reading loop sends a receiver report about once a second and waits at most 100 ms per read;
// a Close answer is awaited up to a second.
constexpr std::uint64_t kReportIntervalUs = 1'000'000;
constexpr std::uint64_t kLongestReadUs = 100'000;
constexpr std::uint64_t kCloseAnswerUs = 1'000'000;
// The WebSocket normal-closure code.
constexpr std::uint16_t kCloseNormal = 1000;

using LinkFailure = std::string;

// A cable connection, already answered, that the link goes on with.
struct CableHandover {
    Socket socket;
    std::uint64_t device_id = 0;
};

// How a connection ended: quietly, with a failure, or handed over to the cable.
using LinkEnd = std::variant<std::monostate, LinkFailure, CableHandover>;

// The link was told to stop before answering: the phone is refused, with no failure to report.
struct QuietRefusal {};
struct Answered {
    std::string camera_name;
};
using AnswerOutcome = std::variant<Answered, QuietRefusal, LinkFailure>;

std::string connection_lost_text(const protocol::IoError& error) { return "the connection was lost: " + error.text; }

// Writes the link's frames, unmasked, through buffers kept for the connection.
class FrameWriter {
public:
    explicit FrameWriter(const Socket& socket) : socket_(socket) {}

    // Encodes into the reused buffer and sends one binary frame; a send error becomes a
    // lost-connection failure.
    std::optional<LinkFailure> control(const protocol::ControlMessage& message) {
        encoded_.clear();
        protocol::ControlMessage::encode(message, encoded_);
        auto sent = protocol::send_ws_frame(socket_, protocol::kWsBinary, encoded_, std::nullopt, scratch_);
        if (!sent) return connection_lost_text(sent.error());
        return std::nullopt;
    }

    // A Close frame; its failure is of no use, the connection ends anyway.
    void close(std::uint16_t code, std::string_view reason = {}) {
        encoded_.clear();
        // The Close payload is the code big-endian, then the reason: 1000 gives the bytes 0x03
        // 0xE8.
        encoded_.push_back(static_cast<std::uint8_t>(code >> 8));
        encoded_.push_back(static_cast<std::uint8_t>(code & 0xFF));
        encoded_.insert(encoded_.end(), reason.begin(), reason.end());
        (void)protocol::send_ws_frame(socket_, protocol::kWsClose, encoded_, std::nullopt, scratch_);
    }

private:
    const Socket& socket_;
    protocol::Bytes encoded_;
    std::vector<std::uint8_t> scratch_;
};

// Refuses a request that names no camera or another camera, and a link that is stopping; otherwise
// answers with the host name and plug-in id headers. Before deciding, it records in the registry
// what the phone said about itself.
AnswerOutcome answer_phone_request(DirectState& state, PhoneLink& link, const PhoneRoute& route,
                                   const Socket& socket, const protocol::UpgradeRequest& request) {
    if (!request.camera) {
        refuse_phone(socket);
        return LinkFailure("the phone's app named no camera");
    }
    const protocol::PeerIdentity& camera = *request.camera;
    {
        const std::lock_guard hold(state.registry->lock);
        // A Wi-Fi endpoint that answers as another camera is blocked for this camera id, listed at
        // most once, so find_phone_route skips it next time.
        if (const auto* network = std::get_if<NetworkRoute>(&route)) {
            if (camera.id != link.camera_id) {
                BlockedEndpoint endpoint{network->ipv4, network->port, link.camera_id};
                auto& blocked = state.registry->blocked;
                if (std::find(blocked.begin(), blocked.end(), endpoint) == blocked.end()) blocked.push_back(endpoint);
            }
        } else if (const auto* cable = std::get_if<CableRoute>(&route)) {
            auto& phones = state.registry->cable_phones;
            if (const auto known = phones.find(cable->device_id); known != phones.end()) {
                // A known cable device is relabelled with whatever camera it named, matching or
                // not; a device id not in the map is not added.
                known->second = CablePhone{camera.name, camera.id};
            }
        }
    }
    if (camera.id != link.camera_id) {
        refuse_phone(socket);
        return LinkFailure(camera.name + " answered in its place");
    }
    // The registry update above stands even when a stopping link refuses here.
    if (link.stop.load()) {
        refuse_phone(socket);
        return QuietRefusal{};
    }
    // The answer's write is bounded by kAnswerWriteTimeout.
    if (auto timed = socket.set_write_timeout(kAnswerWriteTimeout); !timed) {
        return LinkFailure(connection_lost_text(timed.error()));
    }
    const std::array<protocol::HttpHeader, 2> headers = {
        protocol::HttpHeader{"corvantine-obs", protocol::percent_encode(state.host_name)},
        protocol::HttpHeader{"corvantine-obs-id", state.plugin_id},
    };
    if (auto sent = protocol::send_ws_upgrade_answer(socket, request.key, headers); !sent) {
        return LinkFailure(connection_lost_text(sent.error()));
    }
    return Answered{camera.name};
}

// One connection's turns, from the answered upgrade until it ends.
class PhoneConnection {
public:
    // label_ names the transport in the hello log line; known_name_ refers to the caller's string,
    // so a name learnt on a cable answer reaches the final log line.
    PhoneConnection(DirectState& state, PhoneLink& link, bool usb, const Socket& socket, std::string& known_name)
        : state_(state), link_(link), socket_(socket), writer_(socket), label_(usb ? "USB" : "Wi-Fi"),
          known_name_(known_name) {}

    // Each turn: stop check, watcher follow-up, a due receiver report, a pending cable handover,
    // the idle limit, then one bounded read, so a stop or handover takes effect before the socket
    // is waited on again.
    LinkEnd run() {
        last_receive_ = protocol::now_us();
        next_report_ = last_receive_ + kReportIntervalUs;
        for (;;) {
            if (link_.stop.load()) {
                close_and_wait(kCloseNormal);
                return std::monostate{};
            }
            if (auto failure = follow_watchers()) return *failure;
            const std::uint64_t now = protocol::now_us();
            if (now >= next_report_) {
                if (const auto report = stats_.report(now)) {
                    if (auto failure = writer_.control(protocol::ControlMessage::ReceiverReport::from(*report))) {
                        return *failure;
                    }
                }
                next_report_ = now + kReportIntervalUs;
            }
            if (auto handover = take_pending_cable()) return std::move(*handover);
            // The idle limit depends on whether the checker has seen the phone's hello; seconds
            // become microseconds, so 5 s is 5,000,000 us past the last receive.
            const std::uint32_t limit_s =
                checker_.hello() ? state_.limits.idle_after_hello_s : state_.limits.idle_before_hello_s;
            if (now >= last_receive_ + std::uint64_t{limit_s} * 1'000'000) {
                return LinkFailure("nothing from the phone for " + std::to_string(limit_s) + " s");
            }
            // The read waits at most 100 ms and never past the next report: with the report 40 ms
            // away it waits 40 ms.
            const std::uint64_t budget = now >= next_report_ ? 0 : std::min(next_report_ - now, kLongestReadUs);
            auto read = read_ws_message(buffers_, socket_, budget);
            if (!read) return read_failure(read.error());
            // No whole message within the budget is not a failure; the loop turns again without
            // refreshing last_receive_.
            if (!*read) continue;
            last_receive_ = protocol::now_us();
            const WsMessageView message = **read;
            if (message.opcode == protocol::kWsBinary) {
                if (auto end = binary(message.payload)) return std::move(*end);
            } else if (message.opcode == protocol::kWsClose) {
                return closed(message.payload);
            }
        }
    }

private:
    // Reads the watchers under the state lock, then sends outside it: a key-frame request when a
    // watcher joined since the last turn, and OnAir when the wanted value differs from the last
    // one sent.
    std::optional<LinkFailure> follow_watchers() {
        bool on_air = false;
        bool new_watcher = false;
        {
            const std::lock_guard hold(link_.state_lock);
            // The phone is on air when any watcher's source says so.
            on_air = std::any_of(link_.watchers.begin(), link_.watchers.end(),
                                 [](const std::shared_ptr<PhoneQueue>& queue) { return queue->on_air(); });
            new_watcher = std::exchange(link_.new_watcher, false);
        }
        if (new_watcher) {
            if (auto failure = writer_.control(protocol::ControlMessage::KeyFrameRequest{})) return failure;
        }
        // OnAir goes only to a phone whose status said it accepts it; on_air_sent_ starts empty,
        // so the first turn with the gate open always sends.
        const bool gate_open = status_seen_ && (capabilities_ & protocol::CameraStatus::kAcceptsOnAir) != 0;
        if (gate_open && on_air_sent_ != on_air) {
            if (auto failure = writer_.control(protocol::ControlMessage::OnAir{on_air})) return failure;
            on_air_sent_ = on_air;
        }
        return std::nullopt;
    }

    // Takes a cable connection left for this link and answers it here; on a refusal or failure the
    // link stays on Wi-Fi and only a failure is logged.
    std::optional<LinkEnd> take_pending_cable() {
        std::optional<PendingCable> pending;
        {
            const std::lock_guard hold(link_.pending_lock);
            pending = std::exchange(link_.pending, std::nullopt);
        }
        if (!pending) return std::nullopt;
        AnswerOutcome outcome =
            answer_phone_request(state_, link_, CableRoute{pending->device_id}, pending->socket, pending->request);
        if (const auto* failure = std::get_if<LinkFailure>(&outcome)) {
            state_.log(link_.camera_id + ": stays on Wi-Fi: " + *failure);
            return std::nullopt;
        }
        if (std::holds_alternative<QuietRefusal>(outcome)) return std::nullopt;
        known_name_ = std::get<Answered>(outcome).camera_name;
        // The Wi-Fi side is closed normally before the link continues on the answered cable
        // socket.
        close_and_wait(kCloseNormal);
        return LinkEnd(CableHandover{std::move(pending->socket), pending->device_id});
    }

    // Sends a Close and reads on until the phone's own Close (or a second
    // passes): a socket closed with the phone's frames still unread is reset,
    // and the phone would lose the code and reason before reading them.
    void close_and_wait(std::uint16_t code, std::string_view reason = {}) {
        writer_.close(code, reason);
        const std::uint64_t until = protocol::now_us() + kCloseAnswerUs;
        // Reads until the deadline; a read failure or the phone's Close ends the wait, and other
        // messages are discarded.
        for (std::uint64_t now = protocol::now_us(); now < until; now = protocol::now_us()) {
            auto read = read_ws_message(buffers_, socket_, std::min(until - now, kLongestReadUs));
            if (!read) return;
            if (*read && (**read).opcode == protocol::kWsClose) return;
        }
    }

    // Turns each reader failure kind into the text logged for the link; Io falls through to a
    // lost-connection text.
    static LinkEnd read_failure(const ReadFailure& failure) {
        switch (failure.kind) {
            case ReadFailureKind::Ended:
                return LinkFailure("the phone ended the connection");
            case ReadFailureKind::TooLong:
                return LinkFailure("the phone sent a message too long");
            case ReadFailureKind::BadFrame:
                return LinkFailure("the phone sent a bad message: " + failure.text);
            case ReadFailureKind::Stalled:
                return LinkFailure("the phone stopped sending in the middle of a message");
            case ReadFailureKind::Io:
                break;
        }
        return LinkFailure("the connection was lost: " + failure.text);
    }

    LinkEnd closed(std::span<const std::uint8_t> payload) {
        // Under three bytes the payload holds at most the 2-byte code and no reason, so the link's
        // state is left as it is.
        if (payload.size() < 3) return LinkFailure("the phone closed the connection");
        // The reason, from byte 2 on, is decoded with invalid UTF-8 replaced, then becomes both
        // the Ended state watchers see and the logged failure.
        auto reason = std::make_shared<const std::string>(protocol::utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2)));
        set_link_state(link_, PhoneLinkState{PhoneLinkState::Ended{reason}});
        return LinkFailure(*reason);
    }

    std::optional<LinkEnd> binary(std::span<const std::uint8_t> payload) {
        // One copy out of the reader's storage, shared by every queue from here on.
        auto message = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
        // The checker either rejects the message, which closes with its code and reason, or yields
        // an event and possibly a reply to send back first.
        auto checked = checker_.accept(*message, last_receive_);
        if (!checked) {
            const protocol::StreamError& error = checked.error();
            close_and_wait(error.close_code, error.reason);
            return LinkEnd(LinkFailure(error.reason));
        }
        if (checked->reply) {
            if (auto failure = writer_.control(*checked->reply)) return LinkEnd(std::move(*failure));
        }
        const protocol::StreamEvent& event = checked->event;
        // A hello makes the link Streaming and forgets the last logged line, so a later failure
        // for this camera is logged even if its text repeats.
        if (const auto* hello = event.get_if<protocol::StreamEvent::Hello>()) {
            set_link_state(link_, PhoneLinkState{PhoneLinkState::Streaming{}});
            {
                const std::lock_guard hold(state_.lock);
                state_.last_lines.erase(link_.camera_id);
            }
            state_.log(link_.camera_id + ": direct from " + hello->camera_name + " over " + label_);
        } else if (event.is<protocol::StreamEvent::StreamConfig>()) {
            // Every queue then waits for the next key frame, and the raw configuration is kept for
            // new watchers and for queues recovering from overflow.
            const std::lock_guard hold(link_.state_lock);
            for (const auto& queue : link_.watchers) queue->mark_awaiting_key_frame();
            link_.configuration = std::move(message);
        } else if (const auto* frame = event.get_if<protocol::StreamEvent::Frame>()) {
            return media(*frame, std::move(message));
        } else if (const auto* status = event.get_if<protocol::StreamEvent::Status>()) {
            // The capabilities decide whether OnAir may be sent.
            status_seen_ = true;
            capabilities_ = status->capabilities;
        }
        return std::nullopt;
    }

    // Records timing, then pushes the shared message under the state lock: sound only to queues
    // that want it, video together with the latest configuration for queues awaiting a key frame.
    // Any overflow sends one key-frame request after the lock is released.
    std::optional<LinkEnd> media(const protocol::CheckedFrame& checked, PhoneMessage message) {
        const protocol::MediaFrame& frame = checked.frame;
        stats_.record_frame({frame.track, frame.capture_us, checked.arrival_us, checked.clock_offset_us},
                            checked.lost_before);
        bool overflowed = false;
        {
            const std::lock_guard hold(link_.state_lock);
            if (frame.track == protocol::Track::Sound) {
                for (const auto& queue : link_.watchers) {
                    if (queue->wants_sound()) overflowed |= queue->push(message);
                }
            } else {
                for (const auto& queue : link_.watchers) {
                    overflowed |= queue->push_frame(link_.configuration, message, frame.key_frame);
                }
            }
        }
        if (overflowed) {
            if (auto failure = writer_.control(protocol::ControlMessage::KeyFrameRequest{})) {
                return LinkEnd(std::move(*failure));
            }
        }
        return std::nullopt;
    }

    DirectState& state_;
    PhoneLink& link_;
    const Socket& socket_;
    FrameWriter writer_;
    const char* const label_;
    std::string& known_name_;

    protocol::StreamChecker checker_;
    protocol::TimingStats stats_;
    std::uint64_t last_receive_ = 0;
    std::uint64_t next_report_ = 0;
    std::optional<bool> on_air_sent_;
    bool status_seen_ = false;
    std::uint8_t capabilities_ = 0;
    HubSocket buffers_;
};

LinkEnd run_phone_link(DirectState& state, PhoneLink& link, bool usb, const Socket& socket,
                       std::string& known_name) {
    return PhoneConnection(state, link, usb, socket, known_name).run();
}

// Reads the upgrade request within two seconds, answers it and runs the connection; only a Wi-Fi
// link shows AwaitingAllow with the phone's name until the hello, a cable link starts reading at
// once.
LinkEnd accept_phone(DirectState& state, PhoneLink& link, const PhoneRoute& route, const Socket& socket,
                     std::string& known_name) {
    auto request = protocol::read_ws_upgrade_request(socket, kRequestTimeout);
    if (!request) return LinkFailure("no request from the phone: " + request.error().text);
    AnswerOutcome outcome = answer_phone_request(state, link, route, socket, *request);
    if (auto* failure = std::get_if<LinkFailure>(&outcome)) return std::move(*failure);
    if (std::holds_alternative<QuietRefusal>(outcome)) return std::monostate{};
    known_name = std::get<Answered>(outcome).camera_name;
    const bool usb = std::holds_alternative<CableRoute>(route);
    if (!usb) {
        set_link_state(link, PhoneLinkState{PhoneLinkState::AwaitingAllow{
                                 std::make_shared<const std::string>(known_name)}});
    }
    return run_phone_link(state, link, usb, socket, known_name);
}

// Unregisters the link as a cable waiter only when the registry still maps its id to this same
// link, then refuses any cable connection left pending so none goes unanswered.
void end_phone_link(PhoneRegistry* registry, const std::shared_ptr<PhoneLink>& link) {
    if (registry != nullptr) {
        const std::lock_guard hold(registry->lock);
        const auto waiter = registry->cable_waiters.find(link->camera_id);
        if (waiter != registry->cable_waiters.end() && waiter->second == link) registry->cable_waiters.erase(waiter);
    }
    std::optional<PendingCable> pending;
    {
        const std::lock_guard hold(link->pending_lock);
        pending = std::exchange(link->pending, std::nullopt);
    }
    if (pending) refuse_phone(pending->socket);
}

std::optional<LinkFailure> failure_of(const LinkEnd& end) {
    if (const auto* failure = std::get_if<LinkFailure>(&end)) return *failure;
    return std::nullopt;
}

// Builds the IPv4 address from the route, dials within two seconds and runs the link over Wi-Fi;
// on a cable handover it drops the Wi-Fi socket and runs on with the cable socket.
std::optional<LinkFailure> run_network_road(DirectState& state, const std::shared_ptr<PhoneLink>& link,
                                            const NetworkRoute& route, std::string& known_name) {
    protocol::SocketAddress address;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(route.port);
    // The four address bytes go into sin_addr as they stand; the port goes through htons.
    std::copy(route.ipv4.begin(), route.ipv4.end(), reinterpret_cast<std::uint8_t*>(&ipv4->sin_addr));
    address.length = sizeof(sockaddr_in);

    auto connected = Socket::connect(address, kDialTimeout);
    if (!connected) {
        end_phone_link(state.registry.get(), link);
        return "not answering at " + address.to_string() + ": " + connected.error().text;
    }
    Socket wifi = std::move(*connected);
    (void)wifi.set_nodelay(true);
    LinkEnd end = accept_phone(state, *link, route, wifi, known_name);
    auto* handover = std::get_if<CableHandover>(&end);
    if (handover == nullptr) {
        wifi.reset();
        end_phone_link(state.registry.get(), link);
        return failure_of(end);
    }
    // end_phone_link runs before the cable part: the link leaves the cable waiters and any
    // connection pending beside the one taken over is refused.
    end_phone_link(state.registry.get(), link);
    wifi.reset();
    Socket cable = std::move(handover->socket);
    // A connection handed over again on the cable is closed as it goes.
    LinkEnd on_cable = run_phone_link(state, *link, true, cable, known_name);
    return failure_of(on_cable);
}

std::optional<LinkFailure> run_cable_road(DirectState& state, const std::shared_ptr<PhoneLink>& link,
                                          const CableRoute& route, std::string& known_name) {
    // Each exit ends the link without a registry, since only a Wi-Fi route made it a cable waiter.
    const auto finish = [&](std::optional<LinkFailure> failure) {
        end_phone_link(nullptr, link);
        return failure;
    };
    if (!state.usb_connector) return finish("not answering on the cable: the cable is off");
    // The connector and usbmux_connect both get the link's stop flag as their stop check.
    const protocol::StopCheck stopped = [&] { return link->stop.load(); };
    auto opened = (*state.usb_connector)(stopped);
    if (!opened) return finish("not answering on the cable: " + opened.error().text);
    Socket cable = std::move(*opened);
    // The read time-out is set only for the join and cleared after it, so later reads wait on
    // their own budgets.
    if (auto timed = cable.set_read_timeout(kCableConnectTimeout); !timed) {
        return finish("not answering on the cable: " + timed.error().text);
    }
    // The answer is read without blocking, which the read time-out does not bound.
    if (auto joined = protocol::usbmux_connect(cable, route.device_id, protocol::kPhoneCameraPort, stopped,
                                               kCableConnectTimeout);
        !joined) {
        return finish("not answering on the cable: " + joined.error().text);
    }
    if (auto cleared = cable.set_read_timeout(std::nullopt); !cleared) {
        return finish("not answering on the cable: " + cleared.error().text);
    }
    LinkEnd end = accept_phone(state, *link, route, cable, known_name);
    cable.reset();
    return finish(failure_of(end));
}

}  // namespace

// Route lookup and, for a Wi-Fi route, registration as a cable waiter happen within one snapshot
// scope, before any dialing.
void run_direct_camera(const std::shared_ptr<DirectState>& state, const std::shared_ptr<PhoneLink>& link) {
    name_this_thread("corvantine-direct");
    PhoneRoute route = NotFound{};
    {
        PhoneSnapshot snapshot = snapshot_phones(*state);
        route = find_phone_route(*snapshot.registry, snapshot.browsed, link->camera_id);
        if (std::holds_alternative<NetworkRoute>(route)) snapshot.registry->cable_waiters[link->camera_id] = link;
    }

    std::string known_name;
    std::optional<LinkFailure> failure;
    if (const auto* network = std::get_if<NetworkRoute>(&route)) {
        failure = run_network_road(*state, link, *network, known_name);
    } else if (const auto* cable = std::get_if<CableRoute>(&route)) {
        failure = run_cable_road(*state, link, *cable, known_name);
    } else {
        // With no route the link is ended without a registry, since it never became a waiter.
        end_phone_link(nullptr, link);
        failure = "not found on the network or a cable";
    }

    {
        // Marked ended so a later watcher gets a closed queue; a link that never streamed becomes
        // Ended with no reason, while Streaming or the phone's own Ended state stays.
        const std::lock_guard hold(link->state_lock);
        link->ended = true;
        if (link->state.is<PhoneLinkState::Dialing>() || link->state.is<PhoneLinkState::AwaitingAllow>()) {
            link->state = PhoneLinkState{PhoneLinkState::Ended{}};
        }
        for (const auto& queue : link->watchers) queue->close();
    }

    std::optional<std::string> line;
    {
        const std::lock_guard hold(state->lock);
        // The entry is erased only if it still points to this link, so an entry for another link
        // under the same id is kept.
        if (const auto held = state->links.find(link->camera_id); held != state->links.end() && held->second == link) {
            state->links.erase(held);
        }
        if (failure) {
            // With a known name the line reads "id: name: failure", otherwise "id: failure".
            std::string text = known_name.empty() ? link->camera_id + ": " + *failure
                                                  : link->camera_id + ": " + known_name + ": " + *failure;
            auto& last = state->last_lines[link->camera_id];
            // Logged outside the lock and only when it differs from the last line kept for this
            // camera, so a link failing again the same way logs once.
            if (last != text) {
                last = text;
                line = std::move(text);
            }
        }
    }
    if (line) state->log(*line);
}

}  // namespace corvantine::plugin
