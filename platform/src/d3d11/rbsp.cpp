// Emulation prevention and the bit-level reader and writer of HEVC payloads.

#include "rbsp.h"

namespace corvantine_platform::d3d11 {

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size());
    int zeros = 0;
    for (const std::uint8_t b : payload) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

void escape(std::span<const std::uint8_t> rbsp, std::vector<std::uint8_t>& out) {
    int zeros = 0;
    for (const std::uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    // A payload ending in a zero byte (cabac_zero_words) gets a closing 0x03.
    if (!rbsp.empty() && rbsp.back() == 0) out.push_back(3);
}

std::uint32_t RbspReader::u(unsigned n) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < n; ++i) {
        std::uint32_t bit = 0;
        if (position_ / 8 < bytes_.size()) {
            bit = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        } else {
            ok_ = false;
        }
        ++position_;
        value = (value << 1) | bit;
    }
    return value;
}

std::uint32_t RbspReader::ue() {
    unsigned zeros = 0;
    while (u(1) == 0) {
        if (!ok_ || ++zeros > 31) {
            ok_ = false;
            return 0;
        }
    }
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + u(zeros));
}

std::int32_t RbspReader::se() {
    const std::uint32_t code = ue();
    const auto half = static_cast<std::int32_t>((code + 1) / 2);
    return code % 2 ? half : -half;
}

void RbspWriter::u(unsigned n, std::uint32_t value) {
    for (unsigned i = n; i-- > 0;) {
        if (used_ == 8) {
            bytes_.push_back(0);
            used_ = 0;
        }
        if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> used_);
        ++used_;
    }
}

void RbspWriter::ue(std::uint32_t value) {
    const std::uint64_t code = std::uint64_t{value} + 1;
    unsigned bits = 0;
    while ((code >> bits) > 1) ++bits;
    u(bits, 0);
    u(1, 1);
    u(bits, static_cast<std::uint32_t>(code & ((std::uint64_t{1} << bits) - 1)));
}

void RbspWriter::se(std::int32_t value) {
    const std::int64_t v = value;
    ue(static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

void RbspWriter::copy(std::span<const std::uint8_t> source, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; ++at) u(1, (source[at / 8] >> (7 - at % 8)) & 1);
}

void RbspWriter::align_with_stop_bit() {
    u(1, 1);
    while (used_ != 8) u(1, 0);
}

void RbspWriter::append_bytes(std::span<const std::uint8_t> bytes) {
    if (used_ != 8) {
        for (const std::uint8_t b : bytes) u(8, b);
        return;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

}  // namespace corvantine_platform::d3d11
