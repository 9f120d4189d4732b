#pragma once
// The WebSocket connection of a camera or replay source to Tessary: opened with
// the client handshake, read one whole message at a time within a time budget,
// written with masked binary frames. One worker thread owns it; another thread
// stops it only by shutting down a duplicate of its handle.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "plugin/socket/message_progress.h"
#include "plugin/socket/message_scan.h"
#include "protocol/wire/byte_cursor.h"
#include "protocol/wire/hub_request.h"
#include "protocol/ws/http_head.h"
#include "protocol/ws/socket.h"
#include "protocol/ws/ws_frame.h"
#include "protocol/ws/ws_message.h"

namespace corvantine::plugin {

// The payload one message may gather.
inline constexpr std::size_t kHubMessagePayloadLimit = 8 * 1024 * 1024;
// Free room made before each receive.
inline constexpr std::size_t kHubReceiveRoom = 65536;
// Pending bytes move to the front when they are at most an eighth of the
// bytes before them, or when they and a receive room fit the starting size;
// otherwise the buffer grows instead, to at most one more message than this
// and a receive room, and never past the frame limit's need.
inline constexpr std::size_t kHubMoveShare = 8;
// The buffer's size from the first receive on: the largest picture a venue
// camera sends at 1080p60 is a key frame, which rate control keeps within one
// second of the cameras' top rate (10 Mbit/s: 1,250,000 bytes); with a receive
// room beside it, a stream of such pictures never grows the buffer.
inline constexpr std::size_t kHubStartingBytes = 1'250'000 + kHubReceiveRoom;
// The longest single wait for data.
inline constexpr int kHubLongestWaitMs = 1000;

// The writes of one WebSocket: its lock, held while a frame is written, and
// whether a Close has gone out, after which no second one is written.
struct WsWrites {
    std::mutex lock;
    bool closed = false;
};

enum class ReadFailureKind {
    Ended,     // the peer closed the TCP stream
    Io,        // a socket error while waiting or receiving
    TooLong,   // the frames of one message exceed the frame limit
    BadFrame,  // the frame reader refused the message
    Stalled,   // a begun message gained too little for too long
};

struct ReadFailure {
    ReadFailureKind kind;
    std::string text;  // the error's own text, for Io and BadFrame
};

// A message as the hub socket hands it out: its payload lies in the socket's
// own reused storage and stays valid until the next call on the same socket.
struct WsMessageView {
    std::uint8_t opcode = 0;
    std::span<const std::uint8_t> payload;
};

// A message, nothing (none complete within this call), or a failure.
using WsReadResult = Result<std::optional<WsMessageView>, ReadFailure>;

class HubSocket {
public:
    // Buffers alone, for a reader whose socket lives elsewhere (a phone link).
    HubSocket() = default;
    // Takes a connected socket; it is closed when the HubSocket is dropped.
    explicit HubSocket(protocol::Socket socket) : socket_(std::move(socket)) {}

    // For the connection slot's duplicate and for socket options.
    const protocol::Socket& socket() const { return socket_; }
    // Held while a frame is written, so that a cut from another thread writes
    // its Close frame only between this socket's own frames.
    const std::shared_ptr<WsWrites>& writing() const { return writing_; }

private:
    friend WsReadResult read_ws_message(HubSocket&, const protocol::Socket&, std::uint64_t);
    friend std::optional<WsReadResult> take_buffered_message(HubSocket&);
    friend Result<std::optional<std::span<const std::uint8_t>>, std::string> read_hub_message(HubSocket&,
                                                                                             std::uint64_t);
    friend Result<void, std::string> send_hub_message(HubSocket&, const protocol::HubRequest&);
    friend Result<void, std::string> send_hub_pong(HubSocket&, std::span<const std::uint8_t>);
    friend Result<void, std::string> send_hub_close(HubSocket&, std::span<const std::uint8_t>);

    std::vector<std::uint8_t> buffer_;  // only ever grows
    std::size_t read_pos_ = 0;          // start of the bytes not yet handed out
    std::size_t end_pos_ = 0;           // end of the bytes received
    std::size_t scan_pos_ = 0;          // next frame header the scan has not passed
    // Bytes the socket had waiting when last asked, less those received since:
    // a receive while any are left cannot block.
    std::size_t readable_bytes_ = 0;
    // The fragments of a message that control frames interrupted, already read
    // out of the buffer, and the bytes their frames took there.
    protocol::WsRangeReader reader_;
    std::uint64_t open_frame_bytes_ = 0;
    MessageProgress progress_;
    // The message the range reader gathered, kept for the next one.
    protocol::WsMessage gathered_;
    protocol::Bytes pong_payload_;
    protocol::Bytes write_scratch_;
    protocol::Socket socket_;
    std::shared_ptr<WsWrites> writing_ = std::make_shared<WsWrites>();
};

// Hands out a message already buffered without any socket call; otherwise
// receives once, first waiting (at most ceil(budget / 1 ms), at most 1 s) only
// when no byte is known to be waiting. A begun message that falls behind the
// progress rule fails as stalled.
// `socket` is the hub's own, or a phone link's that borrows these buffers.
WsReadResult read_ws_message(HubSocket& hub, const protocol::Socket& socket, std::uint64_t time_budget_us);

// Why a hub socket did not open: the text, and the status line of the answer
// when Tessary answered the upgrade with a refusal (a wrong key, an unknown meet).
struct HubOpenFailure {
    std::string text;
    std::optional<std::string> refused_status;

    friend bool operator==(const HubOpenFailure& failure, std::string_view text) { return failure.text == text; }
    friend std::ostream& operator<<(std::ostream& out, const HubOpenFailure& failure) { return out << failure.text; }
};

// A hub's TCP connection, made and not yet upgraded, with what the upgrade asks.
struct HubDial {
    protocol::Socket socket;
    std::string authority;
    std::string path;
    std::vector<protocol::HttpHeader> headers;
};

// The camera key's header, then the TCP connection to a ws:// watch address.
Result<HubDial, HubOpenFailure> dial_hub(const std::string& url, const std::string& key);
// The WebSocket upgrade on a dialed connection, and the socket's keep-alive options.
Result<HubSocket, HubOpenFailure> upgrade_hub(HubDial dial);
// Both: connects to a ws:// watch address, with the camera key header when a key is set.
Result<HubSocket, HubOpenFailure> open_hub_socket(const std::string& url, const std::string& key);

// A message already buffered, handed out without any socket call; nothing
// when none is complete yet.
std::optional<WsReadResult> take_buffered_message(HubSocket& hub);

// A binary message's payload (valid until the next call on the same socket),
// nothing (no message yet, or a text, ping or pong dropped), or the error text
// that ends the connection. A ping is answered with a pong carrying its
// payload; of pings already buffered together only the newest is answered.
Result<std::optional<std::span<const std::uint8_t>>, std::string> read_hub_message(HubSocket& hub,
                                                                                  std::uint64_t time_budget_us);

Result<void, std::string> send_hub_message(HubSocket& hub, const protocol::HubRequest& request);
Result<void, std::string> send_hub_pong(HubSocket& hub, std::span<const std::uint8_t> payload);
// A Close frame with this payload (a code and no reason, or nothing), unless
// one went out already.
Result<void, std::string> send_hub_close(HubSocket& hub, std::span<const std::uint8_t> payload);

// The payload of the Close frame with which the module ends a connection itself (1000).
inline constexpr std::uint8_t kNormalClosure[2] = {0x03, 0xE8};
// Writes a Close frame of this payload on a socket whose frames nobody else
// writes now (`writes` held), unless one went out already.
Result<void, protocol::IoError> write_close_frame(const protocol::Socket& socket, WsWrites& writes,
                                                  std::span<const std::uint8_t> payload);

}  // namespace corvantine::plugin
