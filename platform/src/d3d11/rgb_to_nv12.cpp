#include "rgb_to_nv12.h"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvantine_platform::d3d11 {

namespace {

// 15-bit weights on the components as bytes, so that SSE2 multiplies them in
// 16-bit lanes into exact 32-bit sums (what a GPU's shader does in a fraction
// of a millisecond); the same integers on every path give the same bytes.
// Studio-range RGB is first clamped to 16-235 and counted from 16.
constexpr int kShift = 15;
constexpr int kHalf = 1 << (kShift - 1);

struct Weights {
    // By byte of a pixel (B, G, R, A for BGRA; R, G, B, A for RGBA).
    std::array<int, 4> y, u, v;  // u and v act on the sums of a 2x2 block's four pixels
    int y_bias, c_bias;
    bool studio_input;
};

int fixed(double v) { return static_cast<int>(std::lround(v * (1 << kShift))); }

Weights weights(const RgbToNv12Space& space) {
    const double kr = space.bt709 ? 0.2126 : 0.299;
    const double kb = space.bt709 ? 0.0722 : 0.114;
    const double top = space.studio_input ? 219.0 : 255.0;
    const double y_scale = (space.studio_output ? 219.0 : 255.0) / top;
    const double c_scale = (space.studio_output ? 224.0 : 255.0) / (4 * top);
    // Each set sums to what white needs (luma) or to 0 (chroma), so that white
    // and greys come out exact.
    const int yr = fixed(y_scale * kr), yb = fixed(y_scale * kb), yg = fixed(y_scale) - yr - yb;
    const int ur = fixed(-c_scale * kr / (2 * (1 - kb))), ub = fixed(c_scale * 0.5), ug = -ur - ub;
    const int vb = fixed(-c_scale * kb / (2 * (1 - kr))), vr = fixed(c_scale * 0.5), vg = -vr - vb;
    Weights w{};
    const std::size_t r = space.bgra ? 2 : 0, b = 2 - r;
    w.y[r] = yr;
    w.y[1] = yg;
    w.y[b] = yb;
    w.u[r] = ur;
    w.u[1] = ug;
    w.u[b] = ub;
    w.v[r] = vr;
    w.v[1] = vg;
    w.v[b] = vb;
    w.y_bias = ((space.studio_output ? 16 : 0) << kShift) + kHalf;
    w.c_bias = (128 << kShift) + kHalf;
    w.studio_input = space.studio_input;
    return w;
}

std::uint8_t to_byte(int sum) { return static_cast<std::uint8_t>(std::clamp(sum >> kShift, 0, 255)); }

// Pixels x0 to `width` (pairs) of two rows, one at a time.
void convert_pairs(const Weights& w, const std::uint8_t* in0, const std::uint8_t* in1, std::uint8_t* luma0,
                   std::uint8_t* luma1, std::uint8_t* uv, unsigned x0, unsigned width) {
    const std::uint8_t* in[2] = {in0, in1};
    std::uint8_t* luma[2] = {luma0, luma1};
    for (unsigned x = x0; x < width; x += 2) {
        int sums[4] = {};
        for (int row = 0; row < 2; ++row) {
            for (unsigned dx = 0; dx < 2; ++dx) {
                const std::uint8_t* px = in[row] + (x + dx) * 4;
                int c[4];
                for (int i = 0; i < 4; ++i) c[i] = w.studio_input ? std::clamp<int>(px[i], 16, 235) - 16 : px[i];
                luma[row][x + dx] = to_byte(w.y[0] * c[0] + w.y[1] * c[1] + w.y[2] * c[2] + w.y_bias);
                for (int i = 0; i < 4; ++i) sums[i] += c[i];
            }
        }
        uv[x] = to_byte(w.u[0] * sums[0] + w.u[1] * sums[1] + w.u[2] * sums[2] + w.c_bias);
        uv[x + 1] = to_byte(w.v[0] * sums[0] + w.v[1] * sums[1] + w.v[2] * sums[2] + w.c_bias);
    }
}

#if defined(__SSE2__)

__m128i lanes(const std::array<int, 4>& w) {
    return _mm_setr_epi16(static_cast<short>(w[0]), static_cast<short>(w[1]), static_cast<short>(w[2]), 0,
                          static_cast<short>(w[0]), static_cast<short>(w[1]), static_cast<short>(w[2]), 0);
}

// Sums of neighbouring pairs of 32-bit lanes: a0+a1, a2+a3, b0+b1, b2+b3.
__m128i pair_sums(__m128i a, __m128i b) {
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Eight pixels of two rows a step: their luma, and the chroma of their four blocks.
template <bool kStudio>
void convert_rows(const Weights& w, const std::uint8_t* in0, const std::uint8_t* in1, std::uint8_t* luma0,
                  std::uint8_t* luma1, std::uint8_t* uv, unsigned width) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i wy = lanes(w.y), wu = lanes(w.u), wv = lanes(w.v);
    const __m128i y_bias = _mm_set1_epi32(w.y_bias), c_bias = _mm_set1_epi32(w.c_bias);
    const __m128i low = _mm_set1_epi8(16), high = _mm_set1_epi8(static_cast<char>(235));
    const std::uint8_t* in[2] = {in0, in1};
    std::uint8_t* luma[2] = {luma0, luma1};
    const unsigned whole = width & ~7u;
    for (unsigned x = 0; x < whole; x += 8) {
        __m128i blocks[4] = {};  // per pixel pair: B, G, R, A sums of pixels 2k and 2k+1 of both rows
        for (int row = 0; row < 2; ++row) {
            __m128i halves[4];
            for (int h = 0; h < 2; ++h) {
                __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[row] + (x + 4 * h) * 4));
                if constexpr (kStudio) px = _mm_sub_epi8(_mm_min_epu8(_mm_max_epu8(px, low), high), low);
                halves[2 * h] = _mm_unpacklo_epi8(px, zero);  // two pixels as 16-bit components
                halves[2 * h + 1] = _mm_unpackhi_epi8(px, zero);
            }
            const __m128i y03 = pair_sums(_mm_madd_epi16(halves[0], wy), _mm_madd_epi16(halves[1], wy));
            const __m128i y47 = pair_sums(_mm_madd_epi16(halves[2], wy), _mm_madd_epi16(halves[3], wy));
            const __m128i y = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(y03, y_bias), kShift),
                                              _mm_srai_epi32(_mm_add_epi32(y47, y_bias), kShift));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(luma[row] + x), _mm_packus_epi16(y, y));
            for (int k = 0; k < 4; ++k) blocks[k] = _mm_add_epi16(blocks[k], halves[k]);
        }
        __m128i chroma[2];
        for (int k = 0; k < 2; ++k) {
            // Each pair's two pixels added: the four components of two blocks.
            const __m128i a = _mm_add_epi16(blocks[2 * k], _mm_srli_si128(blocks[2 * k], 8));
            const __m128i b = _mm_add_epi16(blocks[2 * k + 1], _mm_srli_si128(blocks[2 * k + 1], 8));
            const __m128i two = _mm_unpacklo_epi64(a, b);
            // Cb of both blocks, then Cr of both, as Cb, Cr, Cb, Cr.
            const __m128i sums = pair_sums(_mm_madd_epi16(two, wu), _mm_madd_epi16(two, wv));
            chroma[k] = _mm_srai_epi32(_mm_add_epi32(_mm_shuffle_epi32(sums, _MM_SHUFFLE(3, 1, 2, 0)), c_bias), kShift);
        }
        const __m128i c = _mm_packs_epi32(chroma[0], chroma[1]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(c, c));
    }
    convert_pairs(w, in0, in1, luma0, luma1, uv, whole, width);
}

#endif

}  // namespace

void rgb_to_nv12(const RgbToNv12Space& space, const std::uint8_t* rgb, std::size_t rgb_pitch, std::uint8_t* nv12,
                 std::size_t nv12_pitch, unsigned width, unsigned height) {
    const Weights w = weights(space);
    std::uint8_t* uv_plane = nv12 + nv12_pitch * height;
    for (unsigned y = 0; y < height; y += 2) {
        const std::uint8_t* in0 = rgb + y * rgb_pitch;
        std::uint8_t* luma0 = nv12 + y * nv12_pitch;
        std::uint8_t* uv = uv_plane + (y / 2) * nv12_pitch;
#if defined(__SSE2__)
        (space.studio_input ? convert_rows<true> : convert_rows<false>)(w, in0, in0 + rgb_pitch, luma0,
                                                                        luma0 + nv12_pitch, uv, width);
#else
        convert_pairs(w, in0, in0 + rgb_pitch, luma0, luma0 + nv12_pitch, uv, 0, width);
#endif
    }
}

}  // namespace corvantine_platform::d3d11
