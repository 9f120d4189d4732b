#pragma once
// Reads the RBSP bits of one NAL unit straight from its bytes, dropping the
// emulation-prevention 0x03 bytes as it goes. The bytes are borrowed.

#include <cstdint>
#include <optional>
#include <span>

#include "decoder/hevc/syntax_trace.h"

namespace corvantine::decoder {

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data, SyntaxTrace* trace = nullptr)
        : data_(data), trace_(trace) {}

    // u(n) for n from 0 to 32; n = 0 yields 0 and reads nothing.
    std::optional<std::uint32_t> read_bits(const char* name, unsigned n);
    // u(1) as a flag.
    std::optional<bool> read_flag(const char* name);
    // ue(v), 0..4294967294.
    std::optional<std::uint32_t> read_ue(const char* name);
    // ue(v) that fails above max.
    std::optional<std::uint32_t> read_ue_max(const char* name, std::uint32_t max);
    // se(v).
    std::optional<std::int32_t> read_se(const char* name);
    // se(v) that fails outside min..max.
    std::optional<std::int32_t> read_se_range(const char* name, std::int32_t min, std::int32_t max);
    // Advances n bits, untraced; false when the unit ends first.
    bool skip_bits(std::uint64_t n);

    // RBSP bits delivered or skipped so far; dropped 0x03 bytes are not counted.
    std::uint64_t bits_consumed() const { return bits_consumed_; }

private:
    bool fetch_byte();
    std::optional<unsigned> read_bit();
    std::optional<std::uint32_t> read_raw(unsigned n);
    std::optional<std::uint32_t> read_ue_raw();
    void note(const char* name, std::int64_t value) {
        if (trace_) trace_->entries.push_back({name, value});
    }

    std::span<const std::uint8_t> data_;
    std::uint64_t next_byte_ = 0;
    std::uint64_t bits_consumed_ = 0;
    std::uint8_t zero_run_ = 0;
    std::uint8_t current_byte_ = 0;
    std::uint8_t bits_left_ = 0;
    SyntaxTrace* trace_;
};

}  // namespace corvantine::decoder
