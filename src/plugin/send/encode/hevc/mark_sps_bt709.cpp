#include "plugin/send/encode/hevc/mark_sps_bt709.h"

#include "plugin/send/encode/hevc/sps_bits.h"

namespace corvantine::send {

namespace {

constexpr char kUnreadable[] = "the HEVC SPS could not be read to its VUI colour description";

// A bit range [from, to) of the RBSP and the bits that take its place.
struct Replacement {
    std::uint64_t from;
    std::uint64_t to;
    std::uint64_t bits;  // the new bits, most significant first
    unsigned count;
};

// video_signal_type_present_flag through matrix_coeffs: BT.709, limited range.
constexpr std::uint64_t kVuiFromNothing = 0x9A80808080;  // 40 bits, with the VUI flags after
constexpr std::uint64_t kSignalType = 0x35010101;        // 30 bits, from the signal type flag
constexpr std::uint64_t kRangeAndColour = 0x01010101;    // 26 bits, from the full range flag

// Writes bytes with emulation prevention after the NAL header.
class EscapedWriter {
public:
    explicit EscapedWriter(Bytes& out) : out_(out) {}
    void bit(bool value) {
        current_ = static_cast<std::uint8_t>(current_ << 1 | (value ? 1 : 0));
        if (++filled_ == 8) flush();
    }
    void bits(std::uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) bit((value >> i) & 1);
    }
    void finish() {
        bit(true);  // rbsp_stop_one_bit
        while (filled_ != 0) bit(false);
    }

private:
    void flush() {
        if (zeros_ >= 2 && current_ < 4) {
            out_.push_back(3);
            zeros_ = 0;
        }
        out_.push_back(current_);
        zeros_ = current_ == 0 ? zeros_ + 1 : 0;
        current_ = 0;
        filled_ = 0;
    }
    Bytes& out_;
    std::uint8_t current_ = 0;
    unsigned filled_ = 0;
    unsigned zeros_ = 0;
};

bool skip_ues(SpsBits& bits, int count) {
    for (int i = 0; i < count; ++i) {
        if (!bits.read_ue()) return false;
    }
    return true;
}

bool skip_scaling_list_data(SpsBits& bits) {
    for (unsigned size = 0; size < 4; ++size) {
        const unsigned matrices = size == 3 ? 2 : 6;
        const int coefficients = size == 0 ? 16 : size == 1 ? 64 : 65;  // the DC value included
        for (unsigned m = 0; m < matrices; ++m) {
            const auto predicted_from_values = bits.read_flag();
            if (!predicted_from_values) return false;
            // Signed values have the length of the unsigned ones.
            if (!skip_ues(bits, *predicted_from_values ? coefficients : 1)) return false;
        }
    }
    return true;
}

// Reads up to the VUI's colour description and says what to replace; nothing
// to replace when the SPS already signals BT.709 limited range.
Result<std::optional<Replacement>, std::string> find_replacement(SpsBits& bits) {
    auto unreadable = [] { return fail(std::string(kUnreadable)); };
    const auto head = bits.read_sps_head();
    if (!head) return unreadable();
    const auto log2_max_poc_lsb_minus4 = bits.read_ue();
    if (!log2_max_poc_lsb_minus4 || *log2_max_poc_lsb_minus4 >= 13) return unreadable();
    const auto ordering_info = bits.read_flag();
    if (!ordering_info) return unreadable();
    if (*ordering_info && !skip_ues(bits, 3 * static_cast<int>(head->sub_layers - 1))) return unreadable();
    const auto max_dec_pic_buffering_minus1 = bits.read_ue();
    if (!max_dec_pic_buffering_minus1 || *max_dec_pic_buffering_minus1 >= 16) return unreadable();
    if (!skip_ues(bits, 2 + 6)) return unreadable();  // reorder, latency, block sizes and depths

    const auto scaling = bits.read_flag();
    if (!scaling) return unreadable();
    if (*scaling) {
        const auto data = bits.read_flag();
        if (!data || (*data && !skip_scaling_list_data(bits))) return unreadable();
    }
    if (!bits.skip(2)) return unreadable();  // amp, sample adaptive offset
    const auto pcm = bits.read_flag();
    if (!pcm || (*pcm && !(bits.skip(8) && skip_ues(bits, 2) && bits.skip(1)))) return unreadable();
    if (!bits.skip_st_ref_pic_set(*max_dec_pic_buffering_minus1)) return unreadable();
    const auto long_term = bits.read_flag();
    if (!long_term) return unreadable();
    if (*long_term) {
        const auto count = bits.read_ue();
        if (!count || *count > 32) return unreadable();
        if (!bits.skip(std::uint64_t{*count} * (*log2_max_poc_lsb_minus4 + 5))) return unreadable();
    }
    if (!bits.skip(2)) return unreadable();  // temporal MVP, strong intra smoothing

    const std::uint64_t vui_flag_at = bits.position();
    const auto vui = bits.read_flag();
    if (!vui) return unreadable();
    if (!*vui) {
        if (bits.position() >= bits.end()) return unreadable();
        return std::optional<Replacement>(Replacement{vui_flag_at, vui_flag_at + 1, kVuiFromNothing, 40});
    }
    const auto aspect = bits.read_flag();
    if (!aspect) return unreadable();
    if (*aspect) {
        const auto idc = bits.read_bits(8);
        if (!idc || (*idc == 255 && !bits.skip(32))) return unreadable();
    }
    const auto overscan = bits.read_flag();
    if (!overscan || (*overscan && !bits.skip(1))) return unreadable();

    const std::uint64_t signal_at = bits.position();
    const auto signal = bits.read_flag();
    if (!signal) return unreadable();
    Replacement replacement{};
    if (!*signal) {
        replacement = {signal_at, signal_at + 1, kSignalType, 30};
    } else {
        if (!bits.skip(3)) return unreadable();  // video_format stays
        const std::uint64_t range_at = bits.position();
        const auto full_range = bits.read_flag();
        if (!full_range) return unreadable();
        const auto colour = bits.read_flag();
        if (!colour) return unreadable();
        if (!*colour) {
            replacement = {range_at, range_at + 2, kRangeAndColour, 26};
        } else {
            const auto values = bits.read_u24();
            if (!values) return unreadable();
            if (!*full_range && *values == 0x010101) return std::optional<Replacement>();
            replacement = {range_at, range_at + 26, kRangeAndColour, 26};
        }
    }
    if (bits.end() < replacement.to || bits.end() - replacement.to < 8) return unreadable();
    return std::optional<Replacement>(replacement);
}

}  // namespace

Result<ParameterSets, std::string> mark_sps_bt709(ParameterSets sets) {
    auto rbsp = unescape_sps(sets.sps);
    if (!rbsp) return fail(std::move(rbsp).error());
    auto bits = SpsBits::over(*rbsp);
    if (!bits) return fail(std::string("the HEVC SPS has no RBSP stop bit"));
    auto found = find_replacement(*bits);
    if (!found) return fail(std::move(found).error());
    if (!*found) return sets;
    const Replacement& r = **found;

    Bytes sps(sets.sps.begin(), sets.sps.begin() + 2);
    sps.reserve(sets.sps.size() + 8);
    EscapedWriter writer(sps);
    for (std::uint64_t i = 0; i < r.from; ++i) writer.bit(bits->bit_at(i));
    writer.bits(r.bits, r.count);
    for (std::uint64_t i = r.to; i < bits->end(); ++i) writer.bit(bits->bit_at(i));
    writer.finish();
    sets.sps = std::move(sps);
    return sets;
}

}  // namespace corvantine::send
