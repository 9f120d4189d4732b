#include "protocol/sender/sender_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/thread_name.h"
#include "protocol/sender/listen/peer_slots.h"
#include "protocol/sender/mask_keys.h"
#include "protocol/timing/now_us.h"
#include "protocol/wire/utf8.h"
#include "protocol/ws/ws_frame.h"

namespace corvantine::protocol {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSenderDialTimeout(2000);
constexpr milliseconds kWriteTimeout(2000);
constexpr milliseconds kSenderFirstBackoff(250);
constexpr milliseconds kSenderLongestBackoff(2000);
constexpr std::uint64_t kReportSpacingUs = 1'000'000;
constexpr std::uint64_t kQuickProbeSpacingUs = 200'000;
constexpr std::uint64_t kProbeSpacingUs = 1'000'000;
constexpr std::uint32_t kQuickProbes = 4;
constexpr std::uint64_t kRefusalWaitUs = 10'000'000;
// A connection that carried media this long was a good one even if the hub
// never said a word: the back-off starts over.
constexpr std::uint64_t kGoodConnectionUs = 1'000'000;
constexpr std::size_t kControlLimit = 65'536;
constexpr int kReaderWaitMs = 250;
// A hub that begins a message has this long to finish it.
constexpr int kMessageBoundMs = 2000;
constexpr std::uint16_t kCloseNormal = 1000;
// The socket's send buffer holds this much of the current rate beyond a round trip.
constexpr std::uint64_t kSendBufferUs = 20'000;
constexpr std::uint64_t kLongestBufferRttUs = 500'000;
constexpr std::uint64_t kSmallestSendBuffer = 4096;

std::chrono::steady_clock::time_point steady_at(std::uint64_t due_us, std::uint64_t now) {
    return std::chrono::steady_clock::now() + std::chrono::microseconds(due_us > now ? due_us - now : 0);
}

// One frame the writer decided on, taken out of the state under the lock.
struct WriteAction {
    enum Kind { Message, Media, Pong, Close } kind = Message;
    Bytes bytes;  // a message, a pong's payload or a close's payload
    MediaEntry media;
};

class Connection {
public:
    Connection(std::shared_ptr<SenderState> state, const SenderConfig& config, SimulatedLoss& loss,
               milliseconds& backoff)
        : state_(std::move(state)), config_(config), loss_(loss), backoff_(backoff) {}

    // target: the hub dialed for this connection (by this thread or the hub
    // watcher); none for a hub handed over and for a direct peer.
    void run(Socket socket, std::optional<HubTarget> target, std::uint8_t kind, bool direct);

private:
    std::optional<std::string> introduce();
    bool await_config(std::unique_lock<std::mutex>& guard);
    std::optional<std::string> start_stream_here(std::unique_lock<std::mutex>& guard);
    std::optional<std::string> write_loop();
    Result<void, IoError> write(std::uint8_t opcode, WsPayloadParts parts);
    void end(std::optional<std::string> writer_error);

    std::shared_ptr<SenderState> state_;
    const SenderConfig& config_;
    SimulatedLoss& loss_;
    milliseconds& backoff_;

    Socket socket_;
    Socket reader_handle_;
    Socket shutdown_handle_;
    std::optional<HubTarget> target_;
    std::uint8_t kind_ = kDialedConnection;
    bool direct_ = false;  // a viewer who dialed the camera
    std::string hello_name_;
    MaskKeys masks_{1};
    std::thread reader_;
    std::vector<std::uint8_t> scratch_;
    std::optional<std::uint64_t> first_media_us_;
};

void Connection::run(Socket socket, std::optional<HubTarget> target, std::uint8_t kind, bool direct) {
    socket_ = std::move(socket);
    target_ = std::move(target);
    kind_ = kind;
    direct_ = direct;
    masks_ = MaskKeys(now_us());
    state_->hub_spoke = false;
    if (auto failed = introduce()) return end(std::move(failed));
    // One lock from the last test of the wait to the installed stream, so that a
    // stop or a new pairing cannot slip in between unseen.
    std::unique_lock guard(state_->lock);
    if (!await_config(guard)) {
        const CloseRequest close = state_->close_request;
        guard.unlock();
        if (close.kind == CloseRequest::code) {
            const Bytes payload = close_frame_payload(close.close_code);
            const std::array<std::span<const std::uint8_t>, 1> parts{std::span<const std::uint8_t>(payload)};
            (void)write(kWsClose, parts);
        }
        return end(std::nullopt);
    }
    if (auto failed = start_stream_here(guard)) return end(std::move(failed));
    end(write_loop());
}

std::optional<std::string> Connection::introduce() {
    {
        std::lock_guard guard(state_->lock);
        state_->listener_wake.notify_all();
        hello_name_ = state_->camera_name;
        state_->hello_name = hello_name_;
        state_->hello_kind = kind_;
    }
    if (auto set = socket_.set_nodelay(true); !set) return set.error().text;
    if (auto set = socket_.set_write_timeout(kWriteTimeout); !set) return set.error().text;
    Bytes hello;
    // Texts are cut to their length fields, so a hello always writes.
    static_cast<void>(CameraMessage::encode(
        CameraMessage(Hello{kProtocolVersion, config_.camera_id, config_.device_label, hello_name_}), hello));
    const std::array<std::span<const std::uint8_t>, 1> parts{std::span<const std::uint8_t>(hello)};
    if (auto written = write(kWsBinary, parts); !written) return written.error().text;
    auto reader = socket_.duplicate();
    if (!reader) return reader.error().text;
    auto cutter = socket_.duplicate();
    if (!cutter) return cutter.error().text;
    reader_handle_ = std::move(*reader);
    shutdown_handle_ = std::move(*cutter);
    return std::nullopt;
}

bool Connection::await_config(std::unique_lock<std::mutex>& guard) {
    for (;;) {
        state_->waiting_for_config = !state_->stream_config.has_value();
        if (state_->stop || state_->hub_handover || (target_ && !hub_matches(*target_, state_->pairing)) ||
            (direct_ && state_->close_request.kind != CloseRequest::none)) {
            // No longer waiting, so that a configuration that comes while the
            // connection ends opens no stream for it.
            state_->waiting_for_config = false;
            return false;
        }
        if (state_->stream_config) {
            state_->waiting_for_config = false;
            return true;
        }
        state_->writer_wake.wait(guard);
    }
}

// Installs the connection stream under the caller's lock, then unlocks and
// starts the reader.
std::optional<std::string> Connection::start_stream_here(std::unique_lock<std::mutex>& guard) {
    {
        SenderState& s = *state_;
        // The configuration may have opened the stream already, as it came.
        if (!s.stream) s.open_connection_stream();
        s.shutdown_handle = std::move(shutdown_handle_);
        if (!direct_) s.hub_seen = true;
    }
    guard.unlock();
    state_->reader_cut = false;
    try {
        reader_ = std::thread(run_sender_reader, state_, std::move(reader_handle_));
    } catch (const std::system_error& error) {
        return "could not start the camera-sender-reader thread: " + std::string(error.what());
    }
    return std::nullopt;
}

std::optional<std::string> Connection::write_loop() {
    std::uint64_t report_due = now_us() + kReportSpacingUs;
    std::uint64_t probe_due = now_us();
    std::uint32_t probes_sent = 0;
    // The payload of the media frame last written, given back for reuse.
    Bytes spent;
    std::uint8_t spent_track = 0;
    // The send buffer given to the socket, and the smallest round trip of the
    // connection that sizes it.
    std::uint32_t applied_buffer = 0;
    std::optional<std::uint32_t> smallest_rtt_us;
    std::uint32_t seen_answer = 0;
    for (;;) {
        WriteAction action;
        std::uint32_t wanted_buffer = 0;
        {
            std::unique_lock guard(state_->lock);
            SenderState& s = *state_;
            if (spent.capacity() != 0) s.give_back_payload(spent_track, std::move(spent));
            spent = Bytes();
            if (s.stream && s.stream->answered_probe_id != seen_answer) {
                seen_answer = s.stream->answered_probe_id;
                smallest_rtt_us = std::min(smallest_rtt_us.value_or(UINT32_MAX), s.last_rtt_us);
            }
            wanted_buffer = send_buffer_bytes(s.rate_current, smallest_rtt_us.value_or(0));
            const std::uint64_t now = now_us();
            const bool report_ready = now >= report_due && !s.stop;
            if (direct_ && s.close_request.kind == CloseRequest::end) return std::nullopt;
            if (direct_ && s.close_request.kind == CloseRequest::code) {
                action.kind = WriteAction::Close;
                action.bytes = close_frame_payload(s.close_request.close_code);
            } else {
                if (!s.stream) return std::nullopt;
                ConnectionStream& stream = *s.stream;
                if (stream.end_text) return stream.end_text;
                if (stream.pong && s.stop) stream.pong.reset();
                if (stream.pong) {
                    action.kind = WriteAction::Pong;
                    action.bytes = std::move(*stream.pong);
                    stream.pong.reset();
                } else if (!s.stop && now >= probe_due) {
                    const Probe probe{stream.probe_counter++, now, stream.answered_probe_id,
                                      stream.answered_arrival_us.value_or(0)};
                    stream.probe_outstanding = true;
                    stream.probe_id = probe.probe_id;
                    stream.probe_sent_us = now;
                    ++probes_sent;
                    probe_due = now + (probes_sent <= kQuickProbes ? kQuickProbeSpacingUs : kProbeSpacingUs);
                    static_cast<void>(CameraMessage::encode(CameraMessage(probe), action.bytes));  // fixed size
                } else if (report_ready) {
                    s.forget_old_sends(now);
                    std::uint32_t bits = 0;
                    for (const SentRecord& sent : s.sent_history) bits += sent.bytes * 8u;
                    SenderReport report;
                    report.extras = s.extras;
                    report.frames_x100 = static_cast<std::uint16_t>(s.sent_history.size() * 100);
                    report.bits = bits;
                    report.target_bitrate = s.rate_current;
                    report.queued_us = static_cast<std::uint32_t>(std::min<std::uint64_t>(stream.unsent_media_us(), UINT32_MAX));
                    report.round_trip_us = s.last_rtt_us;
                    report.dropped_frames = s.dropped_frames;
                    static_cast<void>(CameraMessage::encode(CameraMessage(report), action.bytes));  // fixed size
                    report_due = now + kReportSpacingUs;
                } else if (!stream.outgoing.empty()) {
                    // Taken out of the queue in place.
                    OutgoingEntry& front = stream.outgoing.front();
                    if (auto* media = std::get_if<MediaEntry>(&front)) {
                        action.kind = WriteAction::Media;
                        action.media = std::move(*media);
                        stream.queued_media_us -= std::min<std::uint64_t>(stream.queued_media_us, action.media.counted_us);
                        stream.in_flight_us = action.media.counted_us;
                    } else {
                        action.bytes = std::move(std::get<PreparedMessage>(front).bytes);
                    }
                    stream.outgoing.pop_front();
                    if (action.kind == WriteAction::Message && action.bytes.empty()) continue;  // could not be written
                } else if (s.stop) {
                    action.kind = WriteAction::Close;
                    action.bytes = close_frame_payload(kCloseNormal);
                } else {
                    const std::uint64_t due = std::min(report_due, probe_due);
                    s.writer_wake.wait_until(guard, steady_at(due, now));
                    continue;
                }
            }
        }

        // Held near what the rate sends in a short time, so that a slow link
        // leaves the video in this sender's queue, where the rate rules see it,
        // and not in the system's buffer.
        if (wanted_buffer != applied_buffer) {
            (void)socket_.set_option(SOL_SOCKET, SO_SNDBUF, wanted_buffer);
            applied_buffer = wanted_buffer;
        }
        Result<void, IoError> written = Ok{};
        switch (action.kind) {
            case WriteAction::Message: {
                const std::array<std::span<const std::uint8_t>, 1> parts{std::span<const std::uint8_t>(action.bytes)};
                written = write(kWsBinary, parts);
                break;
            }
            case WriteAction::Pong:
            case WriteAction::Close: {
                const std::array<std::span<const std::uint8_t>, 1> parts{std::span<const std::uint8_t>(action.bytes)};
                written = write(action.kind == WriteAction::Pong ? kWsPong : kWsClose, parts);
                break;
            }
            case WriteAction::Media: {
                spent_track = action.media.track();
                const bool dropped = loss_.drop_next();
                if (!dropped) {
                    const std::array<std::span<const std::uint8_t>, 2> parts{
                        std::span<const std::uint8_t>(action.media.header),
                        std::span<const std::uint8_t>(action.media.payload)};
                    written = write(kWsBinary, parts);
                }
                const std::uint64_t now = now_us();
                if (written && !dropped && !first_media_us_) first_media_us_ = now;
                if (action.media.counted_us != 0) {
                    std::lock_guard guard(state_->lock);
                    if (state_->stream) state_->stream->in_flight_us = 0;
                    if (written && !dropped) {
                        state_->sent_history.push_back(
                            {now, static_cast<std::uint32_t>(action.media.payload.size() + kMediaFrameHeaderBytes)});
                    }
                }
                spent = std::move(action.media.payload);
                break;
            }
        }
        if (!written) return written.error().text;
        if (action.kind == WriteAction::Close) return std::nullopt;
    }
}

Result<void, IoError> Connection::write(std::uint8_t opcode, WsPayloadParts parts) {
    return send_ws_frame(socket_, opcode, parts, masks_.next(), scratch_);
}

void Connection::end(std::optional<std::string> writer_error) {
    state_->reader_cut = true;
    (void)socket_.shutdown(SD_BOTH);
    if (reader_.joinable()) reader_.join();
    const std::uint64_t ended = now_us();
    std::unique_lock guard(state_->lock);
    SenderState& s = *state_;
    std::optional<std::string> sticky;
    std::optional<std::string> reader_end;
    if (s.stream) {
        sticky = std::move(s.stream->sticky_end_text);
        reader_end = std::move(s.stream->end_text);
        if (writer_error && writer_error == reader_end) writer_error.reset();  // the reader's text, passed on
    }
    s.stream.reset();
    s.command_ring.clear();
    s.shutdown_handle.reset();
    s.connection_kind = kNoConnection;
    s.writer_wake.notify_all();
    if (!s.stop && !direct_) {
        s.error_sticky = sticky.has_value();
        if (sticky) s.last_error = *sticky;
        else if (writer_error) s.last_error = *writer_error;
        else if (reader_end) s.last_error = *reader_end;
    }
    guard.unlock();
    socket_.reset();
    guard.lock();
    s.peer_hub_name.reset();
    s.waiting_for_config = false;
    s.live = LiveConnection::none;
    s.close_request = {};
    s.listener_wake.notify_all();
    if (direct_) return;  // a viewer's connection: choose again at once

    // A hub that refused the camera with a reason is dialed again only after a
    // while, unless the reason was cleared or the pairing changed; Tessary handing
    // itself over on this computer is taken at once.
    const bool refused = s.error_sticky;
    // A hub that answered the camera was a hub at work: it is chosen again at
    // once. One that accepts and drops the camera without a word is not dialed
    // in a loop.
    const bool answered = state_->hub_spoke || (first_media_us_ && ended - *first_media_us_ >= kGoodConnectionUs);
    const HubPairing snapshot = s.pairing;
    const auto refusal_end = std::chrono::steady_clock::now() + std::chrono::microseconds(kRefusalWaitUs);
    while (s.error_sticky && !s.stop && !s.hub_handover && s.pairing == snapshot) {
        if (s.writer_wake.wait_until(guard, refusal_end) == std::cv_status::timeout) break;
    }

    if (answered) {
        backoff_ = kSenderFirstBackoff;
    } else if (!refused && !s.stop && target_ && hub_matches(*target_, s.pairing) && !s.hub_handover && !s.dialed_peer &&
               !s.parked_peer) {
        s.writer_wake.wait_for(guard, backoff_);
        backoff_ = std::min(backoff_ * 2, kSenderLongestBackoff);
    }
}

}  // namespace

std::uint32_t send_buffer_bytes(std::uint32_t rate, std::uint32_t smallest_rtt_us) {
    // A round trip more, since the system keeps what it sent until the peer
    // acknowledges it: a buffer below the rate's round trip would cap the rate.
    const std::uint64_t span_us = kSendBufferUs + std::min<std::uint64_t>(smallest_rtt_us, kLongestBufferRttUs);
    const std::uint64_t bytes = std::uint64_t{rate} * span_us / 8 / 1'000'000;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(bytes, kSmallestSendBuffer));
}

std::optional<std::string> check_hub_identity(const HubTarget& target, const AnswerIdentity& answer) {
    bool fits = true;
    if (target.id) fits = answer.hub_id == target.id;
    else if (target.name) fits = answer.hub_name == target.name;
    if (fits) return std::nullopt;
    return "the hub at " + target.address + " is not " + target.name.value_or("the paired Tessary");
}

bool hub_matches(const HubTarget& target, const HubPairing& pairing) {
    return pairing.address == target.address && pairing.name == target.name && pairing.id == target.id;
}

void run_camera_sender(std::shared_ptr<SenderState> state, SenderConfig config) {
    name_this_thread("camera-sender");
    auto loss = SimulatedLoss::from(config.loss);
    if (!loss) return;  // refused by spawn already
    milliseconds backoff = kSenderFirstBackoff;
    for (;;) {
        HubTarget target;
        {
            std::unique_lock guard(state->lock);
            SenderState& s = *state;
            std::optional<Socket> taken;
            std::optional<HubTarget> taken_target;
            std::uint8_t kind = kDialedConnection;
            bool direct = false;
            for (;;) {
                if (s.stop) return;
                if (s.hub_handover) {
                    taken = std::move(s.hub_handover->socket);
                    s.peer_hub_name = std::move(s.hub_handover->hub_name);
                    s.hub_handover.reset();
                    s.dialed_peer.reset();  // cut and closed
                    kind = kHandedOverConnection;
                } else if (s.dialed_peer) {
                    taken = std::move(s.dialed_peer->socket);
                    taken_target = std::move(s.dialed_peer->target);
                    s.peer_hub_name = std::move(s.dialed_peer->hub_name);
                    s.dialed_peer.reset();
                } else if (s.parked_peer) {
                    taken = std::move(s.parked_peer->socket);
                    s.direct_peer = {std::move(s.parked_peer->name), std::move(s.parked_peer->id), s.parked_peer->local};
                    s.parked_peer.reset();
                    direct = true;
                } else if (s.pairing.address) {
                    break;
                } else {
                    s.writer_wake.wait(guard);
                    continue;
                }
                s.close_request = {};
                s.live = direct ? LiveConnection::direct : LiveConnection::hub;
                if (!direct) reject_pending_peers(s);
                break;
            }
            if (taken) {
                guard.unlock();
                Connection(state, config, *loss, backoff).run(std::move(*taken), std::move(taken_target), kind, direct);
                continue;
            }
            target = {*s.pairing.address, s.pairing.name, s.pairing.id};
        }
        const std::string url = "ws://" + target.address + std::string(kIngestPath);
        auto answer = connect_hub(url, kSenderDialTimeout, now_us(), {});
        std::optional<std::string> failure;
        if (!answer) failure = answer.error().text;
        else if (auto wrong = check_hub_identity(target, *answer)) failure = std::move(wrong);
        if (failure) {
            if (answer) answer->socket.reset();
            std::unique_lock guard(state->lock);
            SenderState& s = *state;
            s.last_error = *failure;
            s.error_sticky = false;
            s.refused_status.reset();
            if (!answer) {
                if (const auto refused = refused_status_line(answer.error())) s.refused_status = std::string(*refused);
            }
            if (!s.stop && !s.hub_handover && !s.dialed_peer && !s.parked_peer) {
                s.writer_wake.wait_for(guard, backoff);
            }
            backoff = std::min(backoff * 2, kSenderLongestBackoff);
            continue;
        }
        {
            std::lock_guard guard(state->lock);
            state->peer_hub_name = answer->hub_name;
            state->refused_status.reset();
            state->close_request = {};
            state->live = LiveConnection::hub;
            reject_pending_peers(*state);
        }
        Connection(state, config, *loss, backoff).run(std::move(answer->socket), target, kDialedConnection, false);
    }
}

void run_sender_reader(std::shared_ptr<SenderState> state, Socket socket) {
    name_this_thread("camera-sender-reader");
    WsStream stream(socket, WsReadBound{kMessageBoundMs, kReaderWaitMs, &state->reader_cut});
    std::optional<std::string> end_text;
    std::optional<std::string> sticky;
    while (!end_text) {
        // A read begun after the cut fails at once; one already waiting would not.
        auto readable = socket.wait_readable(kReaderWaitMs);
        if (!readable) {
            end_text = readable.error().text;
            break;
        }
        if (!*readable) {
            if (state->reader_cut) break;
            continue;
        }
        if (auto waiting = socket.bytes_readable(); waiting && *waiting > 0) state->hub_spoke = true;
        auto message = recv_ws_message(stream, kControlLimit);
        if (!message) {
            if (state->reader_cut) break;  // the connection is ending already
            end_text = message.error().text;
            break;
        }
        switch (message->opcode) {
            case kWsBinary: {
                auto control = ControlMessage::decode(message->payload);
                if (!control) {
                    end_text = "the hub sent a bad message: " + std::string(wire_error_text(control.error()));
                    break;
                }
                std::lock_guard guard(state->lock);
                SenderState& s = *state;
                if (s.error_sticky && s.live != LiveConnection::direct) {
                    s.error_sticky = false;
                    s.last_error.clear();
                }
                const std::uint64_t now = now_us();
                if (const auto* answer = control->get_if<ControlMessage::ProbeAnswer>()) {
                    if (s.stream && s.stream->probe_outstanding && s.stream->probe_id == answer->probe_id &&
                        s.stream->probe_sent_us == answer->probe_sender_us) {
                        s.stream->probe_outstanding = false;
                        s.stream->answered_probe_id = answer->probe_id;
                        s.stream->answered_arrival_us = now;
                        s.last_rtt_us = static_cast<std::uint32_t>(
                            now > answer->probe_sender_us ? std::min<std::uint64_t>(now - answer->probe_sender_us, UINT32_MAX) : 0);
                    }
                } else if (control->is<ControlMessage::KeyFrameRequest>()) {
                    s.key_frame_wanted = true;
                } else if (const auto* bitrate = control->get_if<ControlMessage::Bitrate>()) {
                    const std::uint32_t v = std::max(bitrate->bits_per_second, kRateFloor);
                    s.rate_max = v;
                    s.rate_current = v;
                    s.last_rate_change.reset();
                } else if (const auto* report = control->get_if<ControlMessage::ReceiverReport>()) {
                    s.last_receiver_report = *report;
                } else if (const auto* command = control->get_if<ControlMessage::Command>()) {
                    s.add_command(*command);
                } else if (const auto* on_air = control->get_if<ControlMessage::OnAir>()) {
                    if (s.stream) s.stream->on_air = on_air->on_air;
                }
                break;
            }
            case kWsPing: {
                std::lock_guard guard(state->lock);
                if (state->stream) state->stream->pong = std::move(message->payload);
                state->writer_wake.notify_all();
                break;
            }
            case kWsClose: {
                const Bytes& payload = message->payload;
                std::string reason;
                if (payload.size() >= 2) {
                    reason = utf8_lossy(std::string_view(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2));
                }
                const int code = payload.size() >= 2 ? (payload[0] << 8) | payload[1] : -1;
                end_text = "the hub closed the stream: " + reason;
                if (code == 4001 || code == 4002) sticky = reason;
                break;
            }
            default:
                break;
        }
    }
    std::lock_guard guard(state->lock);
    if (state->stream) {
        if (!state->stream->end_text) state->stream->end_text = end_text;
        state->stream->sticky_end_text = sticky;
    }
    state->writer_wake.notify_all();
}

}  // namespace corvantine::protocol
