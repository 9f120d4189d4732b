#pragma once
// WebSocket frames: the header, the writer and the two message readers.
//
// The writers never fragment and use no extensions; a client's frames are
// masked. The readers accept fragments and masked or unmasked frames, ignore
// the reserved bits, and hand out control frames at once, also between the
// fragments of a message, whose fragments are then kept for the next read.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "protocol/ws/io_error.h"
#include "protocol/ws/socket.h"
#include "protocol/ws/ws_mask.h"
#include "protocol/ws/ws_message.h"

namespace corvantine::protocol {

struct WsFrameHeader {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::optional<WsMaskKey> mask;
    std::uint64_t payload_length = 0;
    std::size_t header_length = 0;  // 2 to 14 bytes
};

// The header at the front of bytes; nothing while it is not wholly there.
std::optional<WsFrameHeader> parse_ws_frame_header(std::span<const std::uint8_t> bytes);

using WsPayloadParts = std::span<const std::span<const std::uint8_t>>;

// Builds one frame (FIN set) into scratch, emptied first so that one array
// serves every frame of a connection. mask: a client's key, none for a server.
void build_ws_frame(std::vector<std::uint8_t>& scratch, std::uint8_t opcode, WsPayloadParts parts,
                    const std::optional<WsMaskKey>& mask);

// Builds the frame in scratch and writes it whole to the socket.
Result<void, IoError> send_ws_frame(const Socket& target, std::uint8_t opcode, WsPayloadParts parts,
                                    const std::optional<WsMaskKey>& mask, std::vector<std::uint8_t>& scratch);
Result<void, IoError> send_ws_frame(const Socket& target, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                    const std::optional<WsMaskKey>& mask, std::vector<std::uint8_t>& scratch);

// The reader's own failures, each of kind invalid data.
inline constexpr const char* kWsTooLong = "hub message too long";
inline constexpr const char* kWsInterleaved = "interleaved messages";
inline constexpr const char* kWsStrayContinuation = "continuation without a message";
// A control frame must come whole: one in fragments would glue onto the message.
inline constexpr const char* kWsFragmentedControl = "a control frame in fragments";

// Reads messages from byte ranges, keeping the fragments of a message that a
// control frame interrupted, so that every byte is unmasked and copied once
// however many control frames come between the fragments.
class WsRangeReader {
public:
    // Reads one message from the front of cursor, whose consumed bytes it drops;
    // limit is the largest payload a message may gather. Bytes that end inside a
    // frame are an UnexpectedEnd error and are all consumed. A control frame
    // between fragments is handed out; the fragments before it stay gathered
    // here for the next read. out's payload array is reused, so that a warm
    // reader allocates nothing per message.
    Result<void, IoError> read(std::span<std::uint8_t>& cursor, std::size_t limit, WsMessage& out);

    // The fragments of an open message, if one is open.
    bool open() const { return open_; }
    std::size_t gathered() const { return open_ ? gathered_.size() : 0; }

private:
    bool open_ = false;
    std::uint8_t opcode_ = 0;
    std::vector<std::uint8_t> gathered_;
};

// One message from a range alone: the fragments before a control frame are
// dropped with the reader.
Result<WsMessage, IoError> decode_ws_frames(std::span<std::uint8_t>& cursor, std::size_t limit);

// How long a peer may hold a read: once a message is asked for, all of its
// bytes must come within `message_ms`; waits are cut into steps of at most
// `step_ms`, after each of which `cut` is looked at (a shutdown made here does
// not end a wait already begun on Windows).
struct WsReadBound {
    int message_ms = 2000;
    int step_ms = 250;
    const std::atomic<bool>* cut = nullptr;
};

// The reader's failure when a peer stops in the middle of a message; of kind
// timed out.
inline constexpr const char* kWsStalled = "the peer stopped sending in the middle of a message";
// The reader's failure when `cut` was seen; of kind interrupted.
inline constexpr const char* kWsCut = "the connection was cut";

// A stream of frames: the socket, and the fragments of a message that a
// control frame interrupted. Without a bound every read blocks as long as the
// socket lets it.
class WsStream {
public:
    explicit WsStream(const Socket& socket) : socket_(&socket) {}
    WsStream(const Socket& socket, WsReadBound bound) : socket_(&socket), bound_(bound) {}

private:
    friend Result<WsMessage, IoError> recv_ws_message(WsStream& stream, std::size_t limit);
    Result<void, IoError> read_exact(std::span<std::uint8_t> into, std::chrono::steady_clock::time_point deadline);

    const Socket* socket_;
    std::optional<WsReadBound> bound_;
    std::optional<WsMessage> open_;
};

// Reads exactly the bytes of one message. The stream's own errors pass through;
// an end of the stream is an UnexpectedEnd error.
Result<WsMessage, IoError> recv_ws_message(WsStream& stream, std::size_t limit);

}  // namespace corvantine::protocol
