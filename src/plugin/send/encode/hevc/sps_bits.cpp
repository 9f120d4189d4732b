#include "plugin/send/encode/hevc/sps_bits.h"

#include <cstdlib>

namespace corvantine::send {

namespace {

// The largest delta_poc_s0/s1_minus1 and abs_delta_rps_minus1 a stream may code,
// so that no sum of deltas can overflow.
constexpr std::uint32_t kMaxDeltaMinus1 = 32767;

bool comes_before(std::int32_t a, std::int32_t b) {
    const bool a_left = a <= 0;
    const bool b_left = b <= 0;
    if (a_left != b_left) return a_left;
    return std::llabs(a) < std::llabs(b);
}

}  // namespace

Result<Bytes, std::string> unescape_sps(std::span<const std::uint8_t> unit) {
    if (unit.size() < 2 || (unit[0] & 0x7E) != 0x42) return fail(std::string("not an HEVC SPS NAL unit"));
    Bytes rbsp;
    rbsp.reserve(unit.size() - 2);
    unsigned zeros = 0;
    for (std::size_t i = 2; i < unit.size(); ++i) {
        const std::uint8_t byte = unit[i];
        if (zeros == 2 && byte < 4) {
            if (byte != 3) return fail(std::string("missing emulation prevention byte in the HEVC SPS"));
            if (i + 1 == unit.size() || unit[i + 1] > 3) {
                return fail(std::string("invalid emulation prevention byte in the HEVC SPS"));
            }
            ++i;
            rbsp.push_back(unit[i]);
            zeros = unit[i] == 0 ? 1 : 0;
            continue;
        }
        rbsp.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}

std::optional<SpsBits> SpsBits::over(std::span<const std::uint8_t> rbsp) {
    if (rbsp.empty() || rbsp.back() == 0) return std::nullopt;
    std::uint64_t end = rbsp.size() * 8 - 1;
    for (std::uint8_t last = rbsp.back(); (last & 1) == 0; last >>= 1) --end;
    return SpsBits(rbsp, end);
}

Result<bool, std::string> SpsBits::read_flag() {
    if (position_ >= end_) return fail(std::string("out of data"));
    return bit_at(position_++);
}

std::optional<std::uint32_t> SpsBits::read_bits(unsigned n) {
    if (n > 32 || end_ - position_ < n) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) value = value << 1 | bit_at(position_++);
    return static_cast<std::uint32_t>(value);
}

bool SpsBits::skip(std::uint64_t n) {
    if (end_ - position_ < n) return false;
    position_ += n;
    return true;
}

std::optional<std::uint32_t> SpsBits::read_ue() {
    unsigned zeros = 0;
    for (;;) {
        auto bit = read_flag();
        if (!bit) return std::nullopt;
        if (*bit) break;
        if (++zeros == 32) return std::nullopt;
    }
    auto rest = read_bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
}

std::optional<SpsHead> SpsBits::read_sps_head() {
    SpsHead head;
    if (!skip(4)) return std::nullopt;  // sps_video_parameter_set_id
    const auto max_sub_layers_minus1 = read_bits(3);
    if (!max_sub_layers_minus1 || *max_sub_layers_minus1 == 7) return std::nullopt;
    const auto nesting = read_flag();
    if (!nesting) return std::nullopt;
    head.sps_temporal_id_nesting_flag = *nesting;
    head.sub_layers = *max_sub_layers_minus1 + 1;

    if (!skip(96)) return std::nullopt;  // the general profile, tier and level
    const std::uint32_t lower = *max_sub_layers_minus1;
    std::uint64_t sub_layer_bits = 0;
    for (std::uint32_t i = 0; i < lower; ++i) {
        const auto profile = read_flag();
        if (!profile) return std::nullopt;
        const auto level = read_flag();
        if (!level) return std::nullopt;
        sub_layer_bits += (*profile ? 88 : 0) + (*level ? 8 : 0);
    }
    if (lower > 0 && !skip(2 * (8 - std::uint64_t{lower}))) return std::nullopt;
    if (!skip(sub_layer_bits)) return std::nullopt;

    if (!read_ue_max(15)) return std::nullopt;  // sps_seq_parameter_set_id
    const auto chroma = read_ue_max(3);
    if (!chroma) return std::nullopt;
    head.chroma_format_idc = *chroma;
    if (*chroma == 3 && !read_flag()) return std::nullopt;  // separate_colour_plane_flag
    if (!read_ue() || !read_ue()) return std::nullopt;  // the picture's width and height
    const auto window = read_flag();
    if (!window) return std::nullopt;
    if (*window) {
        for (int i = 0; i < 4; ++i) {
            if (!read_ue()) return std::nullopt;
        }
    }
    const auto luma = read_ue_max(8);
    const auto chroma_depth = luma ? read_ue_max(8) : std::nullopt;
    if (!chroma_depth) return std::nullopt;
    head.bit_depth_luma_minus8 = *luma;
    head.bit_depth_chroma_minus8 = *chroma_depth;
    return head;
}

bool SpsBits::skip_st_ref_pic_set(std::uint32_t limit) {
    const auto count = read_ue_max(64);
    if (!count) return false;
    std::vector<std::int32_t> previous;
    for (std::uint32_t index = 0; index < *count; ++index) {
        bool predicted = false;
        if (index > 0) {
            const auto flag = read_flag();
            if (!flag) return false;
            predicted = *flag;
        }
        std::vector<std::int32_t> deltas;
        if (predicted) {
            const auto sign = read_flag();
            const auto abs_minus1 = sign ? read_ue_max(kMaxDeltaMinus1) : std::nullopt;
            if (!abs_minus1) return false;
            const std::int32_t magnitude = static_cast<std::int32_t>(*abs_minus1) + 1;
            const std::int32_t delta_rps = *sign ? -magnitude : magnitude;
            for (std::size_t j = 0; j <= previous.size(); ++j) {
                const auto used = read_flag();
                if (!used) return false;
                bool use_delta = false;
                if (!*used) {
                    const auto flag = read_flag();
                    if (!flag) return false;
                    use_delta = *flag;
                }
                if (!*used && !use_delta) continue;
                const std::int32_t candidate = (j < previous.size() ? previous[j] : 0) + delta_rps;
                if (candidate == 0) continue;
                if (deltas.size() >= 15 || deltas.size() >= limit) return false;
                deltas.push_back(candidate);
            }
            sort_ref_deltas(deltas);
        } else {
            const auto negatives = read_ue_max(limit);
            const auto positives = negatives ? read_ue_max(limit - *negatives) : std::nullopt;
            if (!positives) return false;
            std::int32_t delta = 0;
            for (std::uint32_t i = 0; i < *negatives; ++i) {
                const auto minus1 = read_ue_max(kMaxDeltaMinus1);
                if (!minus1 || !read_flag()) return false;
                delta -= static_cast<std::int32_t>(*minus1) + 1;
                deltas.push_back(delta);
            }
            delta = 0;
            for (std::uint32_t i = 0; i < *positives; ++i) {
                const auto minus1 = read_ue_max(kMaxDeltaMinus1);
                if (!minus1 || !read_flag()) return false;
                delta += static_cast<std::int32_t>(*minus1) + 1;
                deltas.push_back(delta);
            }
        }
        previous = std::move(deltas);
    }
    return true;
}

void sort_ref_deltas(std::vector<std::int32_t>& deltas) {
    for (std::size_t i = 1; i < deltas.size(); ++i) {
        const std::int32_t moving = deltas[i];
        std::size_t j = i;
        while (j > 0 && comes_before(moving, deltas[j - 1])) {
            deltas[j] = deltas[j - 1];
            --j;
        }
        deltas[j] = moving;
    }
}

}  // namespace corvantine::send
