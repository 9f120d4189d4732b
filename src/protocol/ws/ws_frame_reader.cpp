#include <algorithm>
#include <cstring>

#include "protocol/ws/ws_frame.h"

namespace corvantine::protocol {

namespace {

IoError invalid(const char* text) { return IoError{IoErrorKind::InvalidData, text}; }

IoError range_ended() { return IoError{IoErrorKind::UnexpectedEnd, "the bytes ended in the middle of a frame"}; }

// Room left for a frame's payload in a message that gathered `gathered` bytes.
bool fits(std::uint64_t length, std::size_t gathered, std::size_t limit) {
    return gathered <= limit && length <= limit - gathered;
}

// What a data frame does to the open message: an error, a complete message, or more to read.
enum class Step { Error, Complete, More };

}  // namespace

std::optional<WsFrameHeader> parse_ws_frame_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) return std::nullopt;
    WsFrameHeader header;
    header.fin = (bytes[0] & 0x80) != 0;
    header.opcode = bytes[0] & 0x0F;  // the reserved bits are ignored
    const bool masked = (bytes[1] & 0x80) != 0;
    const std::uint8_t code = bytes[1] & 0x7F;
    std::size_t at = 2;
    if (code < 126) {
        header.payload_length = code;
    } else {
        const std::size_t size = code == 126 ? 2 : 8;
        if (bytes.size() < at + size) return std::nullopt;
        for (std::size_t i = 0; i < size; ++i) header.payload_length = (header.payload_length << 8) | bytes[at + i];
        at += size;
    }
    if (masked) {
        if (bytes.size() < at + 4) return std::nullopt;
        header.mask = WsMaskKey{bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
        at += 4;
    }
    header.header_length = at;
    return header;
}

Result<void, IoError> decode_ws_frames_into(std::span<std::uint8_t>& cursor, std::size_t limit, WsMessage& out) {
    bool open = false;
    std::size_t gathered = 0;  // payload bytes of the open message, at the front of out.payload
    std::size_t pos = 0;       // the frames of the open message lie in [0, pos)
    // Unmasks one payload into out.payload at `at`; the array only grows here,
    // so a warm one is not cleared, and is cut to its size at the end.
    auto place = [&out](std::size_t at, const std::uint8_t* payload, std::size_t length,
                        const std::optional<WsMaskKey>& mask) {
        if (out.payload.size() < at + length) out.payload.resize(at + length);
        if (mask) {
            ws_mask_copy(out.payload.data() + at, payload, length, *mask);
        } else if (length > 0) {
            std::memcpy(out.payload.data() + at, payload, length);
        }
    };
    for (;;) {
        const auto header = parse_ws_frame_header(cursor.subspan(pos));
        if (!header) {
            cursor = {};
            return fail(range_ended());
        }
        if (!fits(header->payload_length, open ? gathered : 0, limit)) {
            cursor = {};
            return fail(invalid(kWsTooLong));
        }
        const std::size_t start = pos + header->header_length;
        if (header->payload_length > cursor.size() - start) {
            cursor = {};
            return fail(range_ended());
        }
        const auto length = static_cast<std::size_t>(header->payload_length);
        const std::uint8_t* payload = cursor.data() + start;
        const std::size_t end = start + length;

        if (header->opcode >= kWsClose) {
            out.opcode = header->opcode;
            place(0, payload, length, header->mask);
            out.payload.resize(length);
            // Cut the control frame out; the fragments before it move up to the new front.
            if (open) std::memmove(cursor.data() + (end - pos), cursor.data(), pos);
            cursor = cursor.subspan(end - pos + (open ? 0 : pos));
            return Ok{};
        }
        if (open && header->opcode != kWsContinuation) {
            cursor = cursor.subspan(end);
            return fail(invalid(kWsInterleaved));
        }
        if (!open && header->opcode == kWsContinuation) {
            cursor = cursor.subspan(end);
            return fail(invalid(kWsStrayContinuation));
        }
        if (!open) out.opcode = header->opcode;
        place(gathered, payload, length, header->mask);
        gathered += length;
        if (header->fin) {
            out.payload.resize(gathered);
            cursor = cursor.subspan(end);
            return Ok{};
        }
        open = true;
        pos = end;
    }
}

Result<WsMessage, IoError> decode_ws_frames(std::span<std::uint8_t>& cursor, std::size_t limit) {
    WsMessage message;
    if (auto read = decode_ws_frames_into(cursor, limit, message); !read) return fail(std::move(read).error());
    return message;
}

Result<WsMessage, IoError> recv_ws_message(WsStream& stream, std::size_t limit) {
    const Socket& socket = *stream.socket_;
    for (;;) {
        std::uint8_t head[14];
        if (auto read = socket.read_exact({head, 2}); !read) return fail(std::move(read).error());
        const std::uint8_t code = head[1] & 0x7F;
        std::size_t size = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + ((head[1] & 0x80) ? 4 : 0);
        if (size > 2) {
            if (auto read = socket.read_exact({head + 2, size - 2}); !read) return fail(std::move(read).error());
        }
        const auto header = parse_ws_frame_header({head, size});
        const std::size_t gathered = stream.open_ ? stream.open_->payload.size() : 0;
        if (!fits(header->payload_length, gathered, limit)) return fail(invalid(kWsTooLong));
        const auto length = static_cast<std::size_t>(header->payload_length);

        const bool control = header->opcode >= kWsClose;
        if (!control && stream.open_ && header->opcode != kWsContinuation) return fail(invalid(kWsInterleaved));
        if (!control && !stream.open_ && header->opcode == kWsContinuation) return fail(invalid(kWsStrayContinuation));

        WsMessage single;
        WsMessage& into = control || !stream.open_ ? single : *stream.open_;
        if (&into == &single) single.opcode = header->opcode;
        const std::size_t before = into.payload.size();
        into.payload.resize(before + length);
        if (auto read = socket.read_exact({into.payload.data() + before, length}); !read) {
            return fail(std::move(read).error());
        }
        if (header->mask) ws_mask_copy(into.payload.data() + before, into.payload.data() + before, length, *header->mask);

        if (control || (header->fin && &into == &single)) return single;
        if (header->fin) {
            WsMessage complete = std::move(*stream.open_);
            stream.open_.reset();
            return complete;
        }
        if (!stream.open_) stream.open_ = std::move(single);
    }
}

}  // namespace corvantine::protocol
