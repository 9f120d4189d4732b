// The two frame readers on the same bytes: the stream reader through a real
// socket and the range reader over the bytes at once must hand out the same
// messages and end with the same failure (its kind, and its text when it is the
// readers' own; the end of the bytes is each source's own sentence).

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/ws/ws_frame.h"
#include "support/socket_pair.h"

using namespace corvantine::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    const std::size_t limit = data[0] < 200 ? data[0] : std::size_t{65536};
    std::vector<std::uint8_t> bytes(data + 1, data + size);

    auto [writer, reader_socket] = corvantine::fuzz::socket_pair();
    if (!writer.write_all(bytes) || !writer.shutdown(SD_SEND)) std::abort();
    WsStream stream(reader_socket);

    std::span<std::uint8_t> cursor(bytes);
    WsRangeReader range;
    WsMessage from_range;
    for (;;) {
        auto from_stream = recv_ws_message(stream, limit);
        if (cursor.empty()) {
            // The range is used up: the stream must be at its end as well.
            if (from_stream || from_stream.error().kind != IoErrorKind::UnexpectedEnd) std::abort();
            return 0;
        }
        auto read = range.read(cursor, limit, from_range);
        if (read.has_value() != from_stream.has_value()) std::abort();
        if (!read) {
            const IoError& a = read.error();
            const IoError& b = from_stream.error();
            if (a.kind != b.kind) std::abort();
            if (a.kind != IoErrorKind::UnexpectedEnd && a.text != b.text) std::abort();
            return 0;
        }
        if (from_stream->opcode != from_range.opcode || from_stream->payload != from_range.payload) std::abort();
    }
}
