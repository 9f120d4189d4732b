#pragma once
// Finding where the next WebSocket message ends in received bytes, from the
// frame headers alone, so that an over-long message is refused before its
// payload arrives and a complete one is handed out without a socket call.

#include <cstddef>
#include <cstdint>

namespace corvantine::plugin {

// The frames of one message, headers included, counted from its first byte.
inline constexpr std::uint64_t kHubMessageFrameLimit = 8 * 1024 * 1024 + 1024;

struct MessageScan {
    enum State { Complete, Incomplete, TooLong } state;
    // Complete: the end of the message. Incomplete: the first frame not wholly
    // there, where the next scan may resume.
    std::size_t end = 0;
    // Complete: where the frame that ends the message begins.
    std::size_t last = 0;
};

// data[start, end) holds received bytes from the message's first frame on;
// `from` is a frame boundary in it (start, or where an incomplete scan stopped).
// `before` counts the frame bytes of fragments already read out of the buffer.
// A frame with FIN or a control opcode ends the message.
MessageScan scan_ws_message(const std::uint8_t* data, std::size_t start, std::size_t from, std::size_t end,
                            std::uint64_t before = 0);

}  // namespace corvantine::plugin
