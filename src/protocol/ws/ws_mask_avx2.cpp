// The 32-byte masking path, built for AVX2 alone and called only where the
// CPU has it. Nothing inline from a library header lives here, so no code
// built for AVX2 can stand in for a copy that other files share.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace corvantine::protocol::detail {

namespace {

std::uint8_t key_byte(std::uint32_t key, std::size_t i) { return static_cast<std::uint8_t>(key >> (8 * (i % 4))); }

// The key as it stands for a byte `skipped` places further on.
std::uint32_t rotate_key(std::uint32_t key, std::size_t skipped) {
    const unsigned shift = 8 * static_cast<unsigned>(skipped % 4);
    return shift == 0 ? key : (key >> shift) | (key << (32 - shift));
}

}  // namespace

void ws_mask_avx2(std::uint8_t* to, const std::uint8_t* from, std::size_t n, std::uint32_t key) {
    std::size_t i = 0;
    // Large runs first bring the stores to a 32-byte boundary, so that none
    // splits a cache line.
    if (n >= 512) {
        const std::size_t head = (32 - (reinterpret_cast<std::uintptr_t>(to) & 31)) & 31;
        for (; i < head; ++i) to[i] = static_cast<std::uint8_t>(from[i] ^ key_byte(key, i));
        key = rotate_key(key, head);
        to += head;
        from += head;
        n -= head;
        i = 0;
    }
    const __m256i wide = _mm256_set1_epi32(static_cast<int>(key));
    for (; i + 128 <= n; i += 128) {
        const auto* in = reinterpret_cast<const __m256i*>(from + i);
        auto* out = reinterpret_cast<__m256i*>(to + i);
        const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(in), wide);
        const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(in + 1), wide);
        const __m256i c = _mm256_xor_si256(_mm256_loadu_si256(in + 2), wide);
        const __m256i d = _mm256_xor_si256(_mm256_loadu_si256(in + 3), wide);
        _mm256_storeu_si256(out, a);
        _mm256_storeu_si256(out + 1, b);
        _mm256_storeu_si256(out + 2, c);
        _mm256_storeu_si256(out + 3, d);
    }
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)), wide);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), a);
    }
    if (i + 16 <= n) {
        const __m128i half = _mm256_castsi256_si128(wide);
        const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)), half);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), a);
        i += 16;
    }
    for (; i < n; ++i) to[i] = static_cast<std::uint8_t>(from[i] ^ key_byte(key, i));
}

}  // namespace corvantine::protocol::detail
