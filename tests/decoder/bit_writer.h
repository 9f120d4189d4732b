#pragma once
// Writes RBSP bits for hand-made test units, with the NAL unit header and the
// emulation-prevention bytes H.265 puts into every unit.

#include <cstdint>
#include <vector>

namespace corvantine::decoder::test_support {

class BitWriter {
public:
    void u(unsigned n, std::uint64_t value) {
        for (unsigned i = n; i-- > 0;) bits_.push_back(static_cast<std::uint8_t>((value >> i) & 1));
    }
    void flag(bool value) { u(1, value ? 1 : 0); }
    void ue(std::uint64_t value) {
        const std::uint64_t code = value + 1;
        unsigned length = 0;
        while ((code >> length) > 1) ++length;
        u(length, 0);
        u(length + 1, code);
    }
    void se(std::int64_t value) { ue(value > 0 ? 2 * value - 1 : -2 * value); }

    // The bits as bytes, zero-padded, without trailing bits.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out((bits_.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < bits_.size(); ++i) out[i / 8] |= static_cast<std::uint8_t>(bits_[i] << (7 - i % 8));
        return out;
    }

    // A whole NAL unit of layer 0, TemporalId 0, with rbsp trailing bits.
    std::vector<std::uint8_t> nal(std::uint8_t nal_unit_type) const {
        BitWriter rbsp = *this;
        rbsp.u(1, 1);
        while (rbsp.bits_.size() % 8) rbsp.u(1, 0);
        std::vector<std::uint8_t> out{static_cast<std::uint8_t>(nal_unit_type << 1), 1};
        unsigned zeros = 0;
        for (std::uint8_t b : rbsp.bytes()) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<std::uint8_t> bits_;
};

}  // namespace corvantine::decoder::test_support
