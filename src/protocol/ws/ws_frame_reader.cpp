#include <algorithm>
#include <chrono>
#include <cstring>

#include "protocol/ws/ws_frame.h"

namespace corvantine::protocol {

namespace {

IoError invalid_frame(const char* text) { return IoError{IoErrorKind::InvalidData, text}; }

IoError range_ended() { return IoError{IoErrorKind::UnexpectedEnd, "the bytes ended in the middle of a frame"}; }

// Room left for a frame's payload in a message that gathered `gathered` bytes.
bool fits(std::uint64_t length, std::size_t gathered, std::size_t limit) {
    return gathered <= limit && length <= limit - gathered;
}

void unmask_into(std::uint8_t* to, const std::uint8_t* payload, std::size_t length,
                 const std::optional<WsMaskKey>& mask) {
    if (mask) {
        ws_mask_copy(to, payload, length, *mask);
    } else if (length > 0) {
        std::memcpy(to, payload, length);
    }
}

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

Result<void, IoError> WsRangeReader::read(std::span<std::uint8_t>& cursor, std::size_t limit, WsMessage& out) {
    // Any failure ends the connection; nothing gathered outlives it.
    const auto refuse = [this](IoError error) -> Result<void, IoError> {
        open_ = false;
        gathered_.clear();
        return fail(std::move(error));
    };
    for (;;) {
        const auto header = parse_ws_frame_header(cursor);
        if (!header) {
            cursor = {};
            return refuse(range_ended());
        }
        if (!fits(header->payload_length, gathered(), limit)) {
            cursor = {};
            return refuse(invalid_frame(kWsTooLong));
        }
        const std::size_t start = header->header_length;
        if (header->payload_length > cursor.size() - start) {
            cursor = {};
            return refuse(range_ended());
        }
        const auto length = static_cast<std::size_t>(header->payload_length);
        const std::uint8_t* payload = cursor.data() + start;
        cursor = cursor.subspan(start + length);

        const bool control = header->opcode >= kWsClose;
        if (control && !header->fin) return refuse(invalid_frame(kWsFragmentedControl));
        if (!control && open_ && header->opcode != kWsContinuation) return refuse(invalid_frame(kWsInterleaved));
        if (!control && !open_ && header->opcode == kWsContinuation) return refuse(invalid_frame(kWsStrayContinuation));

        if (control || (!open_ && header->fin)) {
            out.opcode = header->opcode;
            out.payload.resize(length);
            unmask_into(out.payload.data(), payload, length, header->mask);
            return Ok{};
        }
        if (!open_) {
            open_ = true;
            opcode_ = header->opcode;
            gathered_.clear();
        }
        const std::size_t at = gathered_.size();
        gathered_.resize(at + length);
        unmask_into(gathered_.data() + at, payload, length, header->mask);
        if (header->fin) {
            // The gathered array becomes the message; out's old one is kept for the next.
            out.opcode = opcode_;
            std::swap(out.payload, gathered_);
            gathered_.clear();
            open_ = false;
            return Ok{};
        }
    }
}

Result<WsMessage, IoError> decode_ws_frames(std::span<std::uint8_t>& cursor, std::size_t limit) {
    WsRangeReader reader;
    WsMessage message;
    if (auto read = reader.read(cursor, limit, message); !read) return fail(std::move(read).error());
    return message;
}

Result<void, IoError> WsStream::read_exact(std::span<std::uint8_t> into, std::chrono::steady_clock::time_point deadline) {
    if (!bound_) return socket_->read_exact(into);
    while (!into.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return fail(IoError{IoErrorKind::TimedOut, kWsStalled});
        auto readable = socket_->wait_readable(static_cast<int>(std::min<long long>(left, bound_->step_ms)));
        if (!readable) return fail(std::move(readable).error());
        if (!*readable) {
            if (bound_->cut != nullptr && bound_->cut->load()) return fail(IoError{IoErrorKind::Interrupted, kWsCut});
            continue;
        }
        // Readable: this receive takes what is there without waiting.
        auto got = socket_->read(into);
        if (!got) {
            if (got.error().kind == IoErrorKind::Interrupted) continue;
            return fail(std::move(got).error());
        }
        if (*got == 0) return fail(IoError{IoErrorKind::UnexpectedEnd, "the connection ended before all its bytes arrived"});
        into = into.subspan(*got);
    }
    return Ok{};
}

Result<WsMessage, IoError> recv_ws_message(WsStream& stream, std::size_t limit) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(stream.bound_ ? stream.bound_->message_ms : 0);
    const auto read_exact = [&](std::span<std::uint8_t> into) { return stream.read_exact(into, deadline); };
    for (;;) {
        std::uint8_t head[14];
        if (auto read = read_exact({head, 2}); !read) return fail(std::move(read).error());
        const std::uint8_t code = head[1] & 0x7F;
        std::size_t size = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + ((head[1] & 0x80) ? 4 : 0);
        if (size > 2) {
            if (auto read = read_exact({head + 2, size - 2}); !read) return fail(std::move(read).error());
        }
        const auto header = parse_ws_frame_header({head, size});
        const std::size_t gathered = stream.open_ ? stream.open_->payload.size() : 0;
        if (!fits(header->payload_length, gathered, limit)) return fail(invalid_frame(kWsTooLong));
        const auto length = static_cast<std::size_t>(header->payload_length);

        // The payload is read whole before the frame's place in the message is
        // judged, as the range reader does.
        const bool control = header->opcode >= kWsClose;
        const bool appends = !control && stream.open_ && header->opcode == kWsContinuation;
        WsMessage single;
        WsMessage& into = appends ? *stream.open_ : single;
        single.opcode = header->opcode;
        const std::size_t before = into.payload.size();
        into.payload.resize(before + length);
        if (auto read = read_exact({into.payload.data() + before, length}); !read) {
            return fail(std::move(read).error());
        }
        if (header->mask) ws_mask_copy(into.payload.data() + before, into.payload.data() + before, length, *header->mask);

        if (control && !header->fin) return fail(invalid_frame(kWsFragmentedControl));
        if (!control && stream.open_ && !appends) return fail(invalid_frame(kWsInterleaved));
        if (!control && !stream.open_ && header->opcode == kWsContinuation) {
            return fail(invalid_frame(kWsStrayContinuation));
        }

        if (control || (header->fin && !appends)) return single;
        if (header->fin) {
            WsMessage complete = std::move(*stream.open_);
            stream.open_.reset();
            return complete;
        }
        if (!stream.open_) stream.open_ = std::move(single);
    }
}

}  // namespace corvantine::protocol
