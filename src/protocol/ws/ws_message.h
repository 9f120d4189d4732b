#pragma once
// One WebSocket message as the readers hand it out, and the opcodes of the links.

#include <cstdint>
#include <vector>

namespace corvantine::protocol {

inline constexpr std::uint8_t kWsContinuation = 0;
inline constexpr std::uint8_t kWsText = 1;
inline constexpr std::uint8_t kWsBinary = 2;
inline constexpr std::uint8_t kWsClose = 8;
inline constexpr std::uint8_t kWsPing = 9;
inline constexpr std::uint8_t kWsPong = 10;

struct WsMessage {
    std::uint8_t opcode = 0;            // of the message's first frame
    std::vector<std::uint8_t> payload;  // the unmasked payloads of its frames, joined

    bool is_control() const { return opcode >= kWsClose; }
};

}  // namespace corvantine::protocol
