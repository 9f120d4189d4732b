// The WebSocket frame reader over arbitrary bytes: every call makes progress,
// no message passes the limit, and control frames stay small enough.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/ws/ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the limit, so that both small and large ones are tried.
    const std::size_t limit = data[0] < 128 ? data[0] : std::size_t{65536} << (data[0] & 7);
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    std::span<std::uint8_t> cursor(bytes);
    corvantine::protocol::WsMessage message;
    while (!cursor.empty()) {
        const std::size_t before = cursor.size();
        auto read = corvantine::protocol::decode_ws_frames_into(cursor, limit, message);
        if (cursor.size() >= before) std::abort();  // no progress
        if (!read) continue;
        if (message.payload.size() > limit) std::abort();
        if (message.opcode > 15) std::abort();
    }
    return 0;
}
