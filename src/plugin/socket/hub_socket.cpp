#include "plugin/socket/hub_socket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <utility>

#include "common/sdk_gaps.h"
#include "plugin/hub/hub_address.h"
#include "plugin/socket/message_scan.h"
#include "protocol/timing/now_us.h"
#include "protocol/ws/ws_frame.h"
#include "protocol/ws/ws_handshake.h"

namespace corvantine::plugin {

namespace {

constexpr std::chrono::milliseconds kHandshakeTimeout{2000};

int wait_ms(std::uint64_t budget_us) {
    const std::uint64_t ms = budget_us / 1000 + (budget_us % 1000 != 0 ? 1 : 0);
    return static_cast<int>(std::min<std::uint64_t>(ms, kHubLongestWaitMs));
}

ReadFailure io_failure(const protocol::IoError& error) { return {ReadFailureKind::Io, error.text}; }

}  // namespace

namespace {

// Joins the payloads of a whole message's frames in place, over the headers
// between them, and unmasks them there: a view of the buffer then is the
// message, with no copy for the usual single unmasked frame. Nothing is
// changed, and nothing returned, for any message the range reader would
// refuse; it then gives the error itself.
std::optional<WsMessageView> join_in_place(std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    std::uint64_t total = 0;
    std::uint8_t opcode = 0;
    for (bool first = true; at < size; first = false) {
        const auto header = protocol::parse_ws_frame_header({data + at, size - at});
        if (!header || header->payload_length > size - at - header->header_length) return std::nullopt;
        if (first ? header->opcode == protocol::kWsContinuation : header->opcode != protocol::kWsContinuation) {
            return std::nullopt;
        }
        if (first) opcode = header->opcode;
        if (header->opcode >= protocol::kWsClose && !header->fin) return std::nullopt;
        total += header->payload_length;
        if (total > kHubMessagePayloadLimit) return std::nullopt;
        at += header->header_length + static_cast<std::size_t>(header->payload_length);
        if (header->fin != (at == size)) return std::nullopt;
    }
    std::uint8_t* const begin = data + protocol::parse_ws_frame_header({data, size})->header_length;
    std::uint8_t* out = begin;
    for (at = 0; at < size;) {
        const auto header = protocol::parse_ws_frame_header({data + at, size - at});
        const auto length = static_cast<std::size_t>(header->payload_length);
        const std::uint8_t* payload = data + at + header->header_length;
        if (header->mask) {
            protocol::ws_mask_copy(out, payload, length, *header->mask);
        } else if (out != payload && length > 0) {
            std::memmove(out, payload, length);
        }
        out += length;
        at += header->header_length + length;
    }
    return WsMessageView{opcode, {begin, static_cast<std::size_t>(out - begin)}};
}

}  // namespace

std::optional<WsReadResult> take_buffered_message(HubSocket& hub) {
    const MessageScan scan =
        scan_ws_message(hub.buffer_.data(), hub.read_pos_, hub.scan_pos_, hub.end_pos_, hub.open_frame_bytes_);
    if (scan.state == MessageScan::TooLong) return WsReadResult(fail(ReadFailure{ReadFailureKind::TooLong, {}}));
    if (scan.state == MessageScan::Incomplete) {
        hub.scan_pos_ = scan.end;
        return std::nullopt;
    }
    std::uint8_t* const begin = hub.buffer_.data() + hub.read_pos_;
    const std::size_t size = scan.end - hub.read_pos_;
    if (!hub.reader_.open()) {
        if (const auto joined = join_in_place(begin, size)) {
            hub.read_pos_ = scan.end;
            hub.scan_pos_ = hub.read_pos_;
            hub.progress_.ended();
            return WsReadResult(std::optional(*joined));
        }
    }
    // Fragments cut by a control frame, and refused messages, go through the
    // range reader, which keeps the fragments and gives the errors.
    std::span<std::uint8_t> cursor(begin, size);
    auto read = hub.reader_.read(cursor, kHubMessagePayloadLimit, hub.gathered_);
    // The fragments before a control frame stay in the reader, so their bytes
    // are never scanned or copied again; only their count is kept.
    hub.open_frame_bytes_ = hub.reader_.open() ? hub.open_frame_bytes_ + (scan.last - hub.read_pos_) : 0;
    hub.read_pos_ = scan.end;
    hub.scan_pos_ = hub.read_pos_;
    // A control frame from between fragments leaves their message begun.
    if (!hub.reader_.open()) hub.progress_.ended();
    if (!read) return WsReadResult(fail(ReadFailure{ReadFailureKind::BadFrame, read.error().text}));
    return WsReadResult(std::optional(WsMessageView{hub.gathered_.opcode, hub.gathered_.payload}));
}

WsReadResult read_ws_message(HubSocket& hub, const protocol::Socket& socket, std::uint64_t time_budget_us) {
    // A message already buffered goes out without a socket call.
    const auto take_buffered = [&hub] { return take_buffered_message(hub); };
    if (auto buffered = take_buffered()) return std::move(*buffered);
    // A begun message's progress is judged only after a receive, which takes
    // in all that waited or at least its room, or after a wait that brought
    // nothing: what came while the reader was busy elsewhere counts.
    const auto stalled = [&hub] {
        const std::uint64_t begun = hub.open_frame_bytes_ + (hub.end_pos_ - hub.read_pos_);
        return !hub.progress_.keeps_up(begun, protocol::now_us());
    };
    const auto stalled_failure = [] { return WsReadResult(fail(ReadFailure{ReadFailureKind::Stalled, {}})); };

    // Bytes known to be waiting are received without a wait: a stream that
    // keeps up costs one receive per receive-sized piece, as a plain receive
    // loop does, and a wait only once they are used up. The count is kept only
    // for the hub's own socket, which no other handle replaces.
    const bool own = &socket == &hub.socket_;
    std::size_t readable = own ? hub.readable_bytes_ : 0;
    if (own) hub.readable_bytes_ = 0;  // kept again only after a receive that succeeds
    if (readable == 0) {
        auto counted = socket.bytes_readable();
        if (!counted) return fail(io_failure(counted.error()));
        readable = *counted;
    }
    bool quiet = false;
    if (readable == 0) {
        auto ready = socket.wait_readable(wait_ms(time_budget_us));
        if (!ready) return fail(io_failure(ready.error()));
        // Windows reports no readiness for a shutdown made through the slot's
        // duplicate, not even to a poll begun after it; only a receive learns
        // of it. After a quiet wait the receive is made without waiting, so a
        // cut is seen at the end of the wait it happened in.
        quiet = !*ready;
        if (quiet) {
            if (auto set = socket.set_nonblocking(true); !set) return fail(io_failure(set.error()));
        }
    }

    // Pending bytes move to the front only when the room behind them is short,
    // and then only when they are few beside the bytes handed out before them
    // or fit the starting size with a receive room; otherwise the buffer grows
    // instead. A stream that keeps the socket full so moves a small part of its
    // bytes, for a buffer a few messages long, and never past the size that the
    // largest message needs anyway.
    const std::size_t pending = hub.end_pos_ - hub.read_pos_;
    const bool cheap_move = pending <= hub.read_pos_ / kHubMoveShare;
    const bool at_largest = hub.end_pos_ > kHubMessageFrameLimit;
    const bool within_start = pending + kHubReceiveRoom <= kHubStartingBytes;
    if (hub.buffer_.size() - hub.end_pos_ < kHubReceiveRoom && hub.read_pos_ > 0 &&
        (cheap_move || at_largest || within_start)) {
        std::memmove(hub.buffer_.data(), hub.buffer_.data() + hub.read_pos_, pending);
        hub.scan_pos_ -= hub.read_pos_;
        hub.read_pos_ = 0;
        hub.end_pos_ = pending;
    }
    if (hub.buffer_.size() - hub.end_pos_ < kHubReceiveRoom) {
        hub.buffer_.resize(std::max(hub.end_pos_ + kHubReceiveRoom, kHubStartingBytes));
    }
    auto received = socket.read(std::span(hub.buffer_).subspan(hub.end_pos_));
    if (quiet) {
        if (auto set = socket.set_nonblocking(false); !set) return fail(io_failure(set.error()));
    }
    if (!received) {
        const protocol::IoErrorKind kind = received.error().kind;
        if (kind == protocol::IoErrorKind::WouldBlock || kind == protocol::IoErrorKind::Interrupted) {
            if (stalled()) return stalled_failure();
            return std::optional<WsMessageView>();
        }
        return fail(io_failure(received.error()));
    }
    if (*received == 0) return fail(ReadFailure{ReadFailureKind::Ended, {}});
    if (own) hub.readable_bytes_ = readable - std::min(readable, *received);
    hub.end_pos_ += *received;
    auto buffered = take_buffered();
    // A control frame from between a begun message's fragments is judged as
    // nothing: a peer that sends them more often than the reader waits would
    // otherwise never be judged at all.
    const bool begun_after = !buffered || (*buffered && **buffered && hub.reader_.open());
    if (begun_after && stalled()) return stalled_failure();
    if (buffered) return std::move(*buffered);
    return std::optional<WsMessageView>();
}

Result<HubDial, HubOpenFailure> dial_hub(const std::string& url, const std::string& key) {
    SourceSettings settings;
    settings.key = key;
    auto header = camera_key_header(settings);
    if (!header) return fail(HubOpenFailure{std::move(header.error()), std::nullopt});
    HubDial dial;
    if (*header) dial.headers.push_back(std::move(**header));
    constexpr std::string_view kScheme = "ws://";
    const std::string_view whole = url;
    if (!whole.starts_with(kScheme)) {
        return fail(HubOpenFailure{"the hub address must start with ws://", std::nullopt});
    }
    const std::string_view rest = whole.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    dial.authority = std::string(rest.substr(0, slash));
    dial.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    // Resolving and connecting share one deadline; every address is tried.
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    auto addresses = protocol::resolve_host_port(dial.authority, deadline);
    if (!addresses) return fail(HubOpenFailure{std::move(addresses.error().text), std::nullopt});
    if (addresses->empty()) return fail(HubOpenFailure{"the hub address did not resolve", std::nullopt});
    auto socket = protocol::Socket::connect_any(*addresses, deadline);
    if (!socket) return fail(HubOpenFailure{std::move(socket.error().text), std::nullopt});
    dial.socket = std::move(*socket);
    return dial;
}

Result<HubSocket, HubOpenFailure> upgrade_hub(HubDial dial) {
    const protocol::Socket& s = dial.socket;
    if (auto set = s.set_write_timeout(kHandshakeTimeout); !set) return fail(HubOpenFailure{set.error().text, {}});
    const std::string key = protocol::ws_key_from_seed(protocol::now_us());
    const std::string request = protocol::build_upgrade_request(dial.authority, dial.path, key, dial.headers);
    const auto bytes = std::as_bytes(std::span(request));
    if (auto written = s.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); !written) {
        return fail(HubOpenFailure{std::move(written.error().text), std::nullopt});
    }
    auto head = protocol::read_http_head(s, kHandshakeTimeout, "the hub's handshake response is too long");
    if (!head) return fail(HubOpenFailure{std::move(head.error().text), std::nullopt});
    auto identity = protocol::check_upgrade_answer(*head, key);
    if (!identity) {
        // Any answer but 101 is Tessary's refusal, which it says in its status line.
        std::optional<std::string> refused;
        if (const auto line = protocol::refused_status_line(identity.error())) refused = std::string(*line);
        return fail(HubOpenFailure{std::move(identity.error().text), std::move(refused)});
    }
    HubSocket hub(std::move(dial.socket));
    // Keep-alive probes and a retransmission limit notice a hub that vanished.
    // The first refused option ends the sequence; the socket is used all the same.
    const protocol::Socket& h = hub.socket();
    const bool set = h.set_option(SOL_SOCKET, SO_KEEPALIVE, TRUE) && h.set_option(IPPROTO_TCP, TCP_KEEPALIVE, 5) &&
                     h.set_option(IPPROTO_TCP, TCP_KEEPINTVL, 1) && h.set_option(IPPROTO_TCP, TCP_KEEPCNT, 5) &&
                     h.set_option(IPPROTO_TCP, TCP_MAXRT, 10);
    static_cast<void>(set);
    return hub;
}

Result<HubSocket, HubOpenFailure> open_hub_socket(const std::string& url, const std::string& key) {
    auto dial = dial_hub(url, key);
    if (!dial) return fail(std::move(dial.error()));
    return upgrade_hub(std::move(*dial));
}

Result<std::optional<std::span<const std::uint8_t>>, std::string> read_hub_message(HubSocket& hub,
                                                                                  std::uint64_t time_budget_us) {
    auto result = read_ws_message(hub, hub.socket(), time_budget_us);
    // Pings that arrived together are answered once, with the newest payload,
    // kept apart because the next message may reuse the storage it lies in.
    bool ping = false;
    while (result && *result && (*result)->opcode == protocol::kWsPing) {
        hub.pong_payload_.assign((*result)->payload.begin(), (*result)->payload.end());
        ping = true;
        auto next = take_buffered_message(hub);
        if (!next) {
            result = std::optional<WsMessageView>();
            break;
        }
        result = std::move(*next);
    }
    if (!result) {
        const ReadFailure& failure = result.error();
        switch (failure.kind) {
            case ReadFailureKind::Ended:
                return fail(std::string("Tessary ended the connection"));
            case ReadFailureKind::Io:
                return fail("Tessary ended the connection: " + failure.text);
            case ReadFailureKind::TooLong:
                return fail(std::string("Tessary sent a message too long"));
            case ReadFailureKind::BadFrame:
                return fail("Tessary sent a bad message: " + failure.text);
            case ReadFailureKind::Stalled:
                return fail(std::string("Tessary stopped sending in the middle of a message"));
        }
    }
    if (ping) {
        if (auto sent = send_hub_pong(hub, hub.pong_payload_); !sent) return fail(std::move(sent).error());
    }
    if (!*result) return std::optional<std::span<const std::uint8_t>>();
    const WsMessageView& message = **result;
    if (message.opcode == protocol::kWsBinary) return std::optional(message.payload);
    if (message.opcode == protocol::kWsClose) {
        // Answered with the same code, as a WebSocket peer must; the connection ends either way.
        const std::span<const std::uint8_t> code =
            message.payload.first(std::min<std::size_t>(message.payload.size(), 2));
        static_cast<void>(send_hub_close(hub, code.size() == 2 ? code : std::span<const std::uint8_t>()));
        return fail(std::string("Tessary closed the connection"));
    }
    return std::optional<std::span<const std::uint8_t>>();  // text and pong are dropped
}

namespace {

// The low 32 bits of the clock, least significant byte first.
protocol::WsMaskKey clock_mask() {
    const std::uint64_t now = protocol::now_us();
    return {static_cast<std::uint8_t>(now), static_cast<std::uint8_t>(now >> 8), static_cast<std::uint8_t>(now >> 16),
            static_cast<std::uint8_t>(now >> 24)};
}

}  // namespace

Result<void, std::string> send_hub_message(HubSocket& hub, const protocol::HubRequest& request) {
    const protocol::Bytes bytes = protocol::HubRequest::to_bytes(request);
    const std::lock_guard<std::mutex> hold(hub.writing_->lock);
    auto sent = protocol::send_ws_frame(hub.socket_, protocol::kWsBinary, bytes, clock_mask(), hub.write_scratch_);
    if (!sent) {
        // It may be half written, so no Close may follow it.
        hub.writing_->closed = true;
        return fail("Tessary ended the connection: " + sent.error().text);
    }
    return Ok{};
}

Result<void, std::string> send_hub_pong(HubSocket& hub, std::span<const std::uint8_t> payload) {
    const std::lock_guard<std::mutex> hold(hub.writing_->lock);
    auto sent = protocol::send_ws_frame(hub.socket_, protocol::kWsPong, payload, clock_mask(), hub.write_scratch_);
    if (!sent) {
        // It may be half written, so no Close may follow it.
        hub.writing_->closed = true;
        return fail("Tessary ended the connection: " + sent.error().text);
    }
    return Ok{};
}

Result<void, std::string> send_hub_close(HubSocket& hub, std::span<const std::uint8_t> payload) {
    const std::lock_guard<std::mutex> hold(hub.writing_->lock);
    auto sent = write_close_frame(hub.socket_, *hub.writing_, payload);
    if (!sent) return fail("Tessary ended the connection: " + sent.error().text);
    return Ok{};
}

Result<void, protocol::IoError> write_close_frame(const protocol::Socket& socket, WsWrites& writes,
                                                  std::span<const std::uint8_t> payload) {
    if (writes.closed) return Ok{};
    // Once tried, a Close counts as sent: after a failed write the connection is over.
    writes.closed = true;
    protocol::Bytes scratch;
    return protocol::send_ws_frame(socket, protocol::kWsClose, payload, clock_mask(), scratch);
}

}  // namespace corvantine::plugin
