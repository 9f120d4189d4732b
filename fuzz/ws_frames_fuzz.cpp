// The WebSocket range reader over arbitrary bytes: every call makes progress,
// no message passes the limit, and every message read, written again as one
// frame (masked or not) by the writer, reads back to the same message.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "protocol/ws/ws_frame.h"

using namespace corvantine::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the limit, so that both small and large ones are tried.
    const std::size_t limit = data[0] < 128 ? data[0] : std::size_t{65536} << (data[0] & 7);
    const std::optional<WsMaskKey> mask =
        data[0] & 1 ? std::optional(WsMaskKey{data[0], 0x5A, 0x00, 0xFF}) : std::nullopt;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    std::span<std::uint8_t> cursor(bytes);
    WsRangeReader reader;
    WsMessage message;
    std::vector<std::uint8_t> frame;
    while (!cursor.empty()) {
        const std::size_t before = cursor.size();
        auto read = reader.read(cursor, limit, message);
        if (cursor.size() >= before) std::abort();  // no progress
        if (!read) {
            if (reader.open()) std::abort();  // a failure leaves nothing gathered
            continue;
        }
        if (message.payload.size() > limit || message.opcode > 15 || message.opcode == kWsContinuation) std::abort();
        const std::span<const std::uint8_t> parts[] = {message.payload};
        build_ws_frame(frame, message.opcode, parts, mask);
        std::span<std::uint8_t> again(frame);
        WsRangeReader fresh;
        WsMessage copy;
        if (!fresh.read(again, limit, copy) || !again.empty()) std::abort();
        if (copy.opcode != message.opcode || copy.payload != message.payload) std::abort();
    }
    return 0;
}
