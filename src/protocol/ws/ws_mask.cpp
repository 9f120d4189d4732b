#include "protocol/ws/ws_mask.h"

#include <cstring>

namespace corvantine::protocol {

namespace {

// Sixteen bytes as one value: gcc and clang turn this into SSE2 (or better) on
// every target the module builds for.
typedef std::uint8_t Block __attribute__((vector_size(16)));

}  // namespace

void ws_mask_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const WsMaskKey& key) {
    // The key four times lines up with every offset that is a multiple of four.
    Block wide;
    for (int i = 0; i < 16; ++i) wide[i] = key[static_cast<std::size_t>(i % 4)];
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        Block b[4];
        std::memcpy(b, from + i, 64);
        b[0] ^= wide;
        b[1] ^= wide;
        b[2] ^= wide;
        b[3] ^= wide;
        std::memcpy(to + i, b, 64);
    }
    for (; i + 16 <= n; i += 16) {
        Block b;
        std::memcpy(&b, from + i, 16);
        b ^= wide;
        std::memcpy(to + i, &b, 16);
    }
    for (; i < n; ++i) to[i] = static_cast<std::uint8_t>(from[i] ^ key[i % 4]);
}

}  // namespace corvantine::protocol
