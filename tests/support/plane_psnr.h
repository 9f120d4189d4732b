#pragma once
// Peak signal-to-noise ratio of `count` bytes of two 8-bit planes from `from` on,
// in dB (99 when they are equal).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvantine::test {

inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t from,
                   std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(count)));
}

}  // namespace corvantine::test
