#include "protocol/ws/ws_mask.h"

#include <cstring>

namespace corvantine::protocol {

void ws_mask_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const WsMaskKey& key) {
    // Eight bytes at a time: the key repeated twice lines up with every
    // offset that is a multiple of four.
    std::uint8_t doubled[8];
    std::memcpy(doubled, key.data(), 4);
    std::memcpy(doubled + 4, key.data(), 4);
    std::uint64_t wide;
    std::memcpy(&wide, doubled, 8);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, from + i, 32);
        w[0] ^= wide;
        w[1] ^= wide;
        w[2] ^= wide;
        w[3] ^= wide;
        std::memcpy(to + i, w, 32);
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, from + i, 8);
        w ^= wide;
        std::memcpy(to + i, &w, 8);
    }
    for (; i < n; ++i) to[i] = static_cast<std::uint8_t>(from[i] ^ key[i % 4]);
}

}  // namespace corvantine::protocol
