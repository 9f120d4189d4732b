#include "decoder/hevc/bit_reader.h"

namespace corvantine::decoder {

bool BitReader::fetch_byte() {
    if (next_byte_ >= data_.size()) return false;
    std::uint8_t b = data_[next_byte_++];
    if (zero_run_ == 2 && b == 0x03) {
        // Emulation prevention: the byte after 00 00 03 is taken whatever it is.
        if (next_byte_ >= data_.size()) return false;
        b = data_[next_byte_++];
        zero_run_ = 0;
    }
    zero_run_ = b != 0 ? 0 : static_cast<std::uint8_t>(zero_run_ < 2 ? zero_run_ + 1 : 2);
    current_byte_ = b;
    bits_left_ = 8;
    return true;
}

std::optional<unsigned> BitReader::read_bit() {
    if (bits_left_ == 0 && !fetch_byte()) return std::nullopt;
    --bits_left_;
    ++bits_consumed_;
    return (current_byte_ >> bits_left_) & 1u;
}

std::optional<std::uint32_t> BitReader::read_raw(unsigned n) {
    if (n > 32) return std::nullopt;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < n; ++i) {
        auto bit = read_bit();
        if (!bit) return std::nullopt;
        value = (value << 1) | *bit;
    }
    return value;
}

std::optional<std::uint32_t> BitReader::read_bits(const char* name, unsigned n) {
    auto value = read_raw(n);
    if (value) note(name, *value);
    return value;
}

std::optional<bool> BitReader::read_flag(const char* name) {
    auto value = read_bits(name, 1);
    if (!value) return std::nullopt;
    return *value != 0;
}

std::optional<std::uint32_t> BitReader::read_ue_raw() {
    unsigned zeros = 0;
    for (;;) {
        auto bit = read_bit();
        if (!bit) return std::nullopt;
        if (*bit) break;
        if (++zeros == 32) return std::nullopt;
    }
    auto rest = read_raw(zeros);
    if (!rest) return std::nullopt;
    // zeros <= 31, so this stays within 0..4294967294.
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
}

std::optional<std::uint32_t> BitReader::read_ue(const char* name) {
    auto value = read_ue_raw();
    if (value) note(name, *value);
    return value;
}

std::optional<std::uint32_t> BitReader::read_ue_max(const char* name, std::uint32_t max) {
    auto value = read_ue(name);
    if (!value || *value > max) return std::nullopt;
    return value;
}

std::optional<std::int32_t> BitReader::read_se(const char* name) {
    auto code = read_ue_raw();
    if (!code) return std::nullopt;
    std::int64_t c = *code;
    auto value = static_cast<std::int32_t>((c & 1) ? (c + 1) / 2 : -(c / 2));
    note(name, value);
    return value;
}

std::optional<std::int32_t> BitReader::read_se_range(const char* name, std::int32_t min, std::int32_t max) {
    auto value = read_se(name);
    if (!value || *value < min || *value > max) return std::nullopt;
    return value;
}

bool BitReader::skip_bits(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!read_bit()) return false;
    }
    return true;
}

}  // namespace corvantine::decoder
