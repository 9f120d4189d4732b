#pragma once
// The XOR masking of client frames.

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvantine::protocol {

using WsMaskKey = std::array<std::uint8_t, 4>;

// to[i] = from[i] ^ key[i % 4] for n bytes; to may equal from.
void ws_mask_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const WsMaskKey& key);

}  // namespace corvantine::protocol
