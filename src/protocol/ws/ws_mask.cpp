#include "protocol/ws/ws_mask.h"

#include <windows.h>

#include <emmintrin.h>

namespace corvantine::protocol {

namespace {

std::uint32_t key_word(const WsMaskKey& key) {
    return static_cast<std::uint32_t>(key[0]) | static_cast<std::uint32_t>(key[1]) << 8 |
           static_cast<std::uint32_t>(key[2]) << 16 | static_cast<std::uint32_t>(key[3]) << 24;
}

void mask_scalar(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const WsMaskKey& key) {
    for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<std::uint8_t>(from[i] ^ key[i % 4]);
}

struct Paths {
    WsMaskPath list[3];
    std::size_t count;
};

// The operating system answers for the CPU and for its own saving of the
// wide registers, so a path it names is safe to run.
Paths find_paths() {
    Paths paths{{WsMaskPath::Scalar, WsMaskPath::Sse2}, 2};
    if (IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)) paths.list[paths.count++] = WsMaskPath::Avx2;
    return paths;
}

const Paths& paths() {
    static const Paths found = find_paths();
    return found;
}

}  // namespace

namespace detail {

void ws_mask_sse2(std::uint8_t* to, const std::uint8_t* from, std::size_t n, std::uint32_t key) {
    // Every step covers a multiple of four bytes, so the key lines up with each.
    const __m128i wide = _mm_set1_epi32(static_cast<int>(key));
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const auto* in = reinterpret_cast<const __m128i*>(from + i);
        auto* out = reinterpret_cast<__m128i*>(to + i);
        const __m128i a = _mm_xor_si128(_mm_loadu_si128(in), wide);
        const __m128i b = _mm_xor_si128(_mm_loadu_si128(in + 1), wide);
        const __m128i c = _mm_xor_si128(_mm_loadu_si128(in + 2), wide);
        const __m128i d = _mm_xor_si128(_mm_loadu_si128(in + 3), wide);
        _mm_storeu_si128(out, a);
        _mm_storeu_si128(out + 1, b);
        _mm_storeu_si128(out + 2, c);
        _mm_storeu_si128(out + 3, d);
    }
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)), wide);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), a);
    }
    for (; i < n; ++i) to[i] = static_cast<std::uint8_t>(from[i] ^ (key >> (8 * (i % 4))));
}

}  // namespace detail

std::span<const WsMaskPath> ws_mask_paths() { return {paths().list, paths().count}; }

void ws_mask_copy_on(WsMaskPath path, std::uint8_t* to, const std::uint8_t* from, std::size_t n,
                     const WsMaskKey& key) {
    switch (path) {
        case WsMaskPath::Scalar:
            mask_scalar(to, from, n, key);
            return;
        case WsMaskPath::Sse2:
            detail::ws_mask_sse2(to, from, n, key_word(key));
            return;
        case WsMaskPath::Avx2:
            detail::ws_mask_avx2(to, from, n, key_word(key));
            return;
    }
}

void ws_mask_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const WsMaskKey& key) {
    static const auto widest = paths().list[paths().count - 1] == WsMaskPath::Avx2 ? &detail::ws_mask_avx2
                                                                                     : &detail::ws_mask_sse2;
    widest(to, from, n, key_word(key));
}

}  // namespace corvantine::protocol
