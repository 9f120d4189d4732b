#pragma once
// Bits of an HEVC raw byte sequence payload: emulation prevention taken out
// and put back, and a reader and writer of its syntax elements.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvantine_platform::d3d11 {

// The payload of a NAL unit without its emulation-prevention bytes.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload);
// Appends `rbsp` to `out` with emulation-prevention bytes where H.265 needs them.
void escape(std::span<const std::uint8_t> rbsp, std::vector<std::uint8_t>& out);

class RbspReader {
public:
    explicit RbspReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // A read past the end gives zeros and leaves ok() false.
    std::uint32_t u(unsigned n);
    std::uint32_t ue();
    std::int32_t se();
    bool flag() { return u(1) != 0; }
    std::size_t position() const { return position_; }
    bool ok() const { return ok_; }
    bool byte_aligned() const { return position_ % 8 == 0; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

class RbspWriter {
public:
    void u(unsigned n, std::uint32_t value);
    void ue(std::uint32_t value);
    void se(std::int32_t value);
    void flag(bool value) { u(1, value ? 1 : 0); }
    // Copies bits [from, to) of `source`.
    void copy(std::span<const std::uint8_t> source, std::size_t from, std::size_t to);
    // A one bit and zeros up to the next byte.
    void align_with_stop_bit();
    void append_bytes(std::span<const std::uint8_t> bytes);
    std::size_t size_bits() const { return bytes_.size() * 8 - (8 - used_) % 8; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    unsigned used_ = 8;  // bits used of the last byte
};

}  // namespace corvantine_platform::d3d11
