// Slice segment headers and the pictures built from them, behind a configuration
// record. Input: a 2-byte big-endian record length, the record, then samples,
// each behind a 2-byte big-endian length. The seeds hold x265's parameter sets.
//
// Every picture made ready must hold: its slot inside the slots and free; its
// references inside the slots, each a reference slot with the POC it lists, in
// slot order; its current lists positions inside the reference list, with the
// POCs its reference set names, before the picture and after it; a POC whose
// low bits are the slice's lsb; the bitstream the units behind start codes.
// While the caller holds two pictures there is always a free slot. A second
// stream parsing the same samples into storage kept from sample to sample
// gives the same answer for every one.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "decoder/hevc/bitstream.h"
#include "decoder/hevc/hevc_stream.h"
#include "decoder/hevc/nal_unit.h"
#include "decoder/hevc/prepared_picture.h"
#include "support/hevc_checks.h"

using namespace corvantine::decoder;
using corvantine::fuzz::require;

namespace {

constexpr UCHAR kNoEntry = 0xFF;

bool take(std::span<const std::uint8_t>& input, std::span<const std::uint8_t>& out) {
    if (input.size() < 2) return false;
    const std::size_t length = std::size_t{input[0]} << 8 | input[1];
    input = input.subspan(2);
    if (length > input.size()) return false;
    out = input.first(length);
    input = input.subspan(length);
    return true;
}

void check_stream(const HevcStream& stream) {
    require(stream.nal_length_size >= 1 && stream.nal_length_size <= 4);
    require(stream.dpb_size >= 1 && stream.dpb_size <= 16);
    require(stream.slots.size() == stream.dpb_size + 3);
    require(stream.visible_width <= stream.coded_width && stream.visible_height <= stream.coded_height);
    corvantine::fuzz::check_table(stream.sets, true);
}

// A current list: positions into the reference list, then empty entries.
std::vector<INT> listed_pocs(const DXVA_PicParams_HEVC& p, const UCHAR (&list)[8], std::size_t references) {
    std::vector<INT> pocs;
    std::size_t i = 0;
    for (; i < 8 && list[i] != kNoEntry; ++i) {
        require(list[i] < references);
        pocs.push_back(p.PicOrderCntValList[list[i]]);
    }
    for (; i < 8; ++i) require(list[i] == kNoEntry);
    return pocs;
}

void check_picture(const HevcStream& stream, const SampleSlices& slices, const PreparedPicture& picture) {
    const DXVA_PicParams_HEVC& p = picture.pic_params;
    const std::size_t slot = picture.slot();
    require(slot < stream.slots.size() && stream.slots[slot].is_free());
    require(picture.slices.size() == slices.units.size() && !picture.slices.empty());
    for (std::size_t i = 0; i < slices.units.size(); ++i)
        require(picture.slices[i].data() == slices.units[i].data() &&
                picture.slices[i].size() == slices.units[i].size());
    require(p.StatusReportFeedbackNumber != 0);
    require(p.StatusReportFeedbackNumber == (stream.status_number == UINT32_MAX ? 1 : stream.status_number + 1));

    const SliceHeader& first = *slices.first;
    const Pps& pps = *stream.sets.pps[first.slice_pic_parameter_set_id];
    const Sps& sps = *stream.sets.sps[pps.pps_seq_parameter_set_id];
    const std::uint32_t lsb_bits = sps.log2_max_pic_order_cnt_lsb_minus4 + 4;
    const auto poc = static_cast<std::uint32_t>(p.CurrPicOrderCntVal);
    require((poc & ((1u << lsb_bits) - 1)) == first.slice_pic_order_cnt_lsb);
    if (is_idr(picture.nal_unit_type)) require(p.CurrPicOrderCntVal == 0 && first.short_term_rps.count == 0);
    corvantine::fuzz::check_reference_set(first.short_term_rps, sps.sps_max_dec_pic_buffering_minus1);

    // The reference list: the mask's slots in increasing order, each a reference with its POC.
    const ReferenceMask mask = picture.reference_mask;
    require(slot >= 64 || (mask >> slot & 1) == 0);
    require(stream.slots.size() >= 64 || mask >> stream.slots.size() == 0);
    const auto references = static_cast<std::size_t>(std::popcount(mask));
    require(references <= 15);
    if (picture.no_rasl_output) require(mask == 0);
    ReferenceMask rest = mask;
    for (std::size_t i = 0; i < 15; ++i) {
        if (i >= references) {
            require(p.RefPicList[i].bPicEntry == kNoEntry);
            continue;
        }
        const auto k = static_cast<std::size_t>(std::countr_zero(rest));
        rest &= rest - 1;
        require(p.RefPicList[i].Index7Bits == k && stream.slots[k].is_reference);
        require(p.PicOrderCntValList[i] == stream.slots[k].pic_order_cnt_val);
    }

    // The current lists hold the POCs of the set's used entries, in the set's order.
    std::vector<INT> before, after, kept;
    for (const RpsEntry& entry : first.short_term_rps.used_entries()) {
        const auto wanted = static_cast<INT>(std::int64_t{p.CurrPicOrderCntVal} + entry.delta_poc);
        if (entry.used_by_curr) (entry.delta_poc < 0 ? before : after).push_back(wanted);
        kept.push_back(wanted);
    }
    require(listed_pocs(p, p.RefPicSetStCurrBefore, references) == before);
    require(listed_pocs(p, p.RefPicSetStCurrAfter, references) == after);
    for (std::size_t i = 0; i < references; ++i)
        require(std::find(kept.begin(), kept.end(), p.PicOrderCntValList[i]) != kept.end());
    for (std::size_t i = 0; i < 8; ++i) require(p.RefPicSetLtCurr[i] == kNoEntry);
}

void check_bitstream(const PreparedPicture& picture, const WrittenBitstream& written,
                     std::span<const std::uint8_t> buffer) {
    require(written.size % 128 == 0 && written.size <= buffer.size());
    require(written.slices.size() == picture.slices.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < picture.slices.size(); ++i) {
        const auto unit = picture.slices[i];
        const auto& entry = written.slices[i];
        require(entry.BSNALunitDataLocation == offset);
        const std::size_t bytes = i + 1 == picture.slices.size() ? written.size - offset : 3 + unit.size();
        require(entry.SliceBytesInBuffer == bytes);
        require(buffer[offset] == 0 && buffer[offset + 1] == 0 && buffer[offset + 2] == 1);
        require(std::memcmp(buffer.data() + offset + 3, unit.data(), unit.size()) == 0);
        offset += 3 + unit.size();
    }
    for (; offset < written.size; ++offset) require(buffer[offset] == 0);
}

// The same picture, from fresh storage and from kept storage.
void require_same(const PreparedPicture& a, const PreparedPicture& b) {
    require(a.slices.size() == b.slices.size());
    for (std::size_t i = 0; i < a.slices.size(); ++i) {
        require(a.slices[i].data() == b.slices[i].data() && a.slices[i].size() == b.slices[i].size());
    }
    require(std::memcmp(&a.pic_params, &b.pic_params, sizeof a.pic_params) == 0);
    require(a.reference_mask == b.reference_mask && a.prev_poc_msb == b.prev_poc_msb &&
            a.prev_poc_lsb == b.prev_poc_lsb && a.end_of_sequence == b.end_of_sequence &&
            a.refuse_rasl == b.refuse_rasl && a.no_rasl_output == b.no_rasl_output &&
            a.nal_unit_type == b.nal_unit_type);
}

// Parses one sample into `kept`, and requires the answer `fresh` gave.
void require_kept_agrees(HevcStream& stream, std::span<const std::uint8_t> sample, SampleParse& kept,
                         const std::optional<DecodeError>& fresh_error, const PreparedPicture* fresh) {
    auto parsed = parse_sample(stream, sample, kept);
    require(parsed.has_value() == (fresh != nullptr));
    if (!parsed) {
        require(fresh_error && parsed.error() == *fresh_error);
        return;
    }
    require_same(*fresh, kept.picture);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    std::span<const std::uint8_t> record;
    if (!take(input, record)) return 0;
    auto stream = parse_config_record(record, true, std::vector<SyntaxTrace>{});
    if (!stream) {
        require(!stream.error().fmt().empty());
        return 0;
    }
    check_stream(*stream);
    auto again = parse_config_record(record, true, std::vector<SyntaxTrace>{});
    require(again.has_value());
    SampleParse kept;
    std::vector<FinishedPicture> held;
    std::vector<FinishedPicture> held_again;
    static std::vector<std::uint8_t> buffer(1 << 16);
    std::span<const std::uint8_t> sample;
    while (take(input, sample)) {
        auto slices = read_sample(*stream, sample);
        if (!slices) {
            require(!slices.error().fmt().empty());
            require_kept_agrees(*again, sample, kept, slices.error(), nullptr);
            continue;
        }
        require(slices->first.has_value() && !slices->units.empty());
        auto picture = prepare_picture(*stream, *slices);
        if (!picture) {
            require(!picture.error().fmt().empty());
            require(picture.error().fmt().find("no free picture slot") == std::string::npos);
            require_kept_agrees(*again, sample, kept, picture.error(), nullptr);
            continue;
        }
        check_picture(*stream, *slices, *picture);
        if (auto order = check_display_order(*stream, *picture); !order) {
            require(order.error() == DecodeError(StreamFault::tools(StreamTool::reordering)));
            require_kept_agrees(*again, sample, kept, order.error(), nullptr);
            continue;
        }
        require_kept_agrees(*again, sample, kept, std::nullopt, &*picture);
        // Shown in decoding order: a picture after the first of its sequence is not shown earlier.
        require(picture->no_rasl_output || picture->pic_order_cnt_val() >= stream->last_poc);
        auto written = write_bitstream(picture->slices, buffer);
        if (!written) continue;
        check_bitstream(*picture, *written, buffer);
        const std::uint32_t status = picture->pic_params.StatusReportFeedbackNumber;
        held.push_back(finish_picture(*picture, *stream));
        held_again.push_back(finish_picture(kept.picture, *again));
        require(held_again.back().slot == held.back().slot);
        require(held.back().slot == picture->slot() && stream->slots[picture->slot()].is_reference);
        require(stream->status_number == status && stream->last_poc == picture->pic_order_cnt_val());
        // Keep a few pictures held, as a caller would.
        if (held.size() > 2) held.erase(held.begin());
        if (held_again.size() > 2) held_again.erase(held_again.begin());
        check_stream(*stream);
    }
    return 0;
}
