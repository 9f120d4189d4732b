#pragma once
// A bit cursor over an SPS's RBSP that stops at the RBSP stop bit, and the
// readers the SPS marker and the hvcC builder share.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "plugin/send/encode/hevc/parameter_sets.h"

namespace corvantine::send {

// The SPS RBSP: the bytes after the NAL header, emulation prevention removed.
Result<Bytes, std::string> unescape_sps(std::span<const std::uint8_t> unit);

struct SpsHead {
    bool sps_temporal_id_nesting_flag = false;
    std::uint32_t sub_layers = 1;  // sps_max_sub_layers_minus1 + 1
    std::uint32_t chroma_format_idc = 0;
    std::uint32_t bit_depth_luma_minus8 = 0;
    std::uint32_t bit_depth_chroma_minus8 = 0;
};

class SpsBits {
public:
    // The RBSP must end in a byte that is not 0: its last 1 bit is the stop bit.
    static std::optional<SpsBits> over(std::span<const std::uint8_t> rbsp);

    Result<bool, std::string> read_flag();
    std::optional<std::uint32_t> read_ue();
    std::optional<std::uint32_t> read_u24() { return read_bits(24); }
    std::optional<std::uint32_t> read_bits(unsigned n);  // n at most 32
    bool skip(std::uint64_t n);
    std::optional<SpsHead> read_sps_head();
    // limit: sps_max_dec_pic_buffering_minus1 of the highest sub-layer.
    bool skip_st_ref_pic_set(std::uint32_t limit);

    std::uint64_t position() const { return position_; }
    std::uint64_t end() const { return end_; }
    bool bit_at(std::uint64_t index) const { return (bytes_[index / 8] >> (7 - index % 8)) & 1; }

private:
    SpsBits(std::span<const std::uint8_t> bytes, std::uint64_t end) : bytes_(bytes), end_(end) {}
    std::optional<std::uint32_t> read_ue_max(std::uint32_t max) {
        auto v = read_ue();
        return v && *v <= max ? v : std::nullopt;
    }

    std::span<const std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
    std::uint64_t end_;
};

// Zero and negative deltas before positive ones, each side nearest first; stable.
void sort_ref_deltas(std::vector<std::int32_t>& deltas);

}  // namespace corvantine::send
