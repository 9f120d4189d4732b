#pragma once
// The XOR masking of client frames, at the widest vector width the CPU offers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvantine::protocol {

using WsMaskKey = std::array<std::uint8_t, 4>;

// to[i] = from[i] ^ key[i % 4] for n bytes; to may equal from or lie before
// it (bytes moved down over what they replace). Runs on the
// widest path of this CPU, chosen once.
void ws_mask_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const WsMaskKey& key);

// The ways of masking; every one gives the same bytes.
enum class WsMaskPath { Scalar, Sse2, Avx2 };

// The paths this CPU can run, narrowest first; the last is the one
// ws_mask_copy uses.
std::span<const WsMaskPath> ws_mask_paths();

// ws_mask_copy on a given path, which must be one of ws_mask_paths().
void ws_mask_copy_on(WsMaskPath path, std::uint8_t* to, const std::uint8_t* from, std::size_t n,
                     const WsMaskKey& key);

namespace detail {
// The key's four bytes as one little-endian word: byte i of memory is key[i].
void ws_mask_sse2(std::uint8_t* to, const std::uint8_t* from, std::size_t n, std::uint32_t key);
void ws_mask_avx2(std::uint8_t* to, const std::uint8_t* from, std::size_t n, std::uint32_t key);
}  // namespace detail

}  // namespace corvantine::protocol
