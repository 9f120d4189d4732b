// The simulated card's own reading of the stream it decodes, and its checks of
// every field of a submission against it.

#include "card_stream.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "hevc_rebuild.h"
#include "nal_unit_type.h"
#include "no_entry.h"

namespace corvantine_platform::d3d11 {

namespace {

std::string str(std::int64_t v) { return std::to_string(v); }

// Pictures numbered across every decoder of the process, so that a slice
// written by another decoder never passes for one's own picture.
std::uint64_t next_picture_number() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

std::optional<std::string> fixed_fields(const DXVA_PicParams_HEVC& p, UINT slot) {
    const std::pair<const char*, unsigned> reserved[] = {
        {"ReservedBits1", p.ReservedBits1}, {"ReservedBits2", p.ReservedBits2}, {"ReservedBits3", p.ReservedBits3},
        {"ReservedBits4", p.ReservedBits4}, {"ReservedBits5", p.ReservedBits5}, {"ReservedBits6", p.ReservedBits6},
        {"ReservedBits7", p.ReservedBits7}};
    for (const auto& [name, value] : reserved) {
        if (value != 0) return std::string(name) + " is " + str(value) + ", not 0";
    }
    // The decoder was made for HEVC Main: 8-bit 4:2:0 in three planes.
    struct Expected {
        const char* name;
        unsigned value, wanted;
    };
    const Expected main_profile[] = {{"chroma_format_idc", p.chroma_format_idc, 1},
                                     {"separate_colour_plane_flag", p.separate_colour_plane_flag, 0},
                                     {"bit_depth_luma_minus8", p.bit_depth_luma_minus8, 0},
                                     {"bit_depth_chroma_minus8", p.bit_depth_chroma_minus8, 0}};
    for (const Expected& e : main_profile) {
        if (e.value != e.wanted) return std::string(e.name) + " is " + str(e.value) + ", but the decoder decodes HEVC Main";
    }
    if (p.StatusReportFeedbackNumber == 0) return "StatusReportFeedbackNumber is 0, a number no status report carries";
    if (p.CurrPic.AssociatedFlag) return "CurrPic has AssociatedFlag 1, which the picture being decoded never has";
    if (p.CurrPic.Index7Bits != slot) {
        return "CurrPic names surface " + str(p.CurrPic.Index7Bits) + " but the frame decodes into array slice " +
               str(slot);
    }
    for (std::size_t i = 0; i < 15; ++i) {
        const DXVA_PicEntry_HEVC entry = p.RefPicList[i];
        if (entry.bPicEntry == kNoEntry) {
            if (p.PicOrderCntValList[i] != 0) {
                return "PicOrderCntValList[" + str(i) + "] is " + str(p.PicOrderCntValList[i]) +
                       " for an empty RefPicList entry";
            }
        } else if (entry.AssociatedFlag) {
            return "RefPicList[" + str(i) + "] has AssociatedFlag 1, a long-term reference, but the slices name none";
        }
    }
    for (std::size_t i = 0; i < 8; ++i) {
        if (p.RefPicSetLtCurr[i] != kNoEntry) {
            return "RefPicSetLtCurr[" + str(i) + "] names a long-term reference, but the slices name none";
        }
    }
    return std::nullopt;
}

// The slices' own kind against the flags that describe it.
std::optional<std::string> picture_kind(const DXVA_PicParams_HEVC& p, const std::vector<SliceHeaderFacts>& slices) {
    const unsigned type = slices.front().nal_unit_type;
    if (p.IrapPicFlag != is_irap(type)) {
        return "IrapPicFlag is " + str(p.IrapPicFlag) + ", but the slices are of NAL unit type " + str(type);
    }
    if (p.IdrPicFlag != is_idr(type)) {
        return "IdrPicFlag is " + str(p.IdrPicFlag) + ", but the slices are of NAL unit type " + str(type);
    }
    if (!p.IntraPicFlag && is_irap(type)) {
        return "IntraPicFlag is 0, but a random access picture (NAL unit type " + str(type) + ") is intra only";
    }
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const unsigned slice_type = slices[i].slice_type;
        if (p.IntraPicFlag && slice_type != 2) {
            return "IntraPicFlag is 1, but slice " + str(i) + " is a " + (slice_type == 0 ? "B" : "P") + " slice";
        }
        if (p.NoBiPredFlag && slice_type == 0) return "NoBiPredFlag is 1, but slice " + str(i) + " is a B slice";
    }
    return std::nullopt;
}

// The short-term set as the slice header codes it, against the two fields
// that say how to read it past (its bit count is checked as it is read).
std::optional<std::string> header_set_fields(const DXVA_PicParams_HEVC& p, const SliceHeaderFacts& f) {
    if (f.set_in_header) {
        if (!f.set_predicted && p.ucNumDeltaPocsOfRefRpsIdx != 0) {
            return "ucNumDeltaPocsOfRefRpsIdx is " + str(p.ucNumDeltaPocsOfRefRpsIdx) +
                   ", but the slice header's reference set is not predicted from another";
        }
        return std::nullopt;
    }
    if (p.wNumBitsForShortTermRPSInSlice != 0) {
        return "wNumBitsForShortTermRPSInSlice is " + str(p.wNumBitsForShortTermRPSInSlice) +
               ", but the slice header codes no short-term reference set";
    }
    if (p.ucNumDeltaPocsOfRefRpsIdx != 0) {
        return "ucNumDeltaPocsOfRefRpsIdx is " + str(p.ucNumDeltaPocsOfRefRpsIdx) +
               ", but the slice header codes no short-term reference set";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> CardStream::prepare(const CardPicture& picture, TextureMemory& memory, UINT slot,
                                               std::vector<std::uint8_t>& out) {
    const DXVA_PicParams_HEVC& p = picture.params;
    pending_ = Pending{};
    if (auto e = fixed_fields(p, slot)) return e;
    ReferenceSet references;
    if (auto e = reference_set_of(p, references)) return e;

    std::vector<SliceHeaderFacts> slices(picture.slices.size());
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (auto e = read_slice_header(picture.slices[i], i, p, references, slices[i])) return e;
        const SliceHeaderFacts& first = slices.front();
        const SliceHeaderFacts& f = slices[i];
        if (f.nal_unit_type != first.nal_unit_type || f.temporal_id != first.temporal_id ||
            f.pic_order_cnt_lsb != first.pic_order_cnt_lsb || f.set_in_header != first.set_in_header ||
            f.set_bits != first.set_bits) {
            return "slice " + str(i) + " belongs to another picture than slice 0 (its NAL unit type, POC or reference "
                   "set differs)";
        }
    }
    const SliceHeaderFacts& first = slices.front();
    if (auto e = header_set_fields(p, first)) return e;
    if (auto e = picture_kind(p, slices)) return e;

    // The picture order count, as the stream gives it.
    const unsigned type = first.nal_unit_type;
    const std::uint32_t lsb = first.pic_order_cnt_lsb;
    const std::int64_t max_lsb = std::int64_t{1} << (p.log2_max_pic_order_cnt_lsb_minus4 + 4);
    bool begins = false, end_of_sequence = false;
    std::int64_t msb = 0;
    if ((type >= 16 && type <= 20) || (type == 21 && !started_)) {
        begins = true;
    } else if (!started_) {
        return "the decoder's first picture (NAL unit type " + str(type) +
               ") is no random access picture, so its picture order count is unknown";
    } else {
        msb = prev_msb_;
        if (lsb < prev_lsb_ && std::int64_t{prev_lsb_} - lsb >= max_lsb / 2) msb += max_lsb;
        if (lsb > prev_lsb_ && std::int64_t{lsb} - prev_lsb_ > max_lsb / 2) msb -= max_lsb;
        // A CRA picture after an end of sequence begins anew; the card sees no
        // end of sequence unit, and reads which it is from the picture's count.
        if (type == 21 && p.CurrPicOrderCntVal != msb + lsb && p.CurrPicOrderCntVal == static_cast<INT>(lsb)) {
            begins = true;
            end_of_sequence = true;
            msb = 0;
        }
    }
    const std::int64_t poc = msb + lsb;
    if (poc > std::numeric_limits<INT>::max() || poc < std::numeric_limits<INT>::min()) {
        return "the picture order count overflows";
    }
    if (p.CurrPicOrderCntVal != poc) {
        return "CurrPicOrderCntVal is " + str(p.CurrPicOrderCntVal) + ", but the stream gives POC " + str(poc);
    }

    // Each reference against the stream's reference pictures and what the named slice holds.
    std::vector<Reference> kept;
    for (std::size_t i = 0; i < 15; ++i) {
        const DXVA_PicEntry_HEVC entry = p.RefPicList[i];
        if (entry.bPicEntry == kNoEntry) continue;
        if (begins) {
            return "RefPicList[" + str(i) + "] names a reference, but the picture begins a coded video sequence, "
                   "before which no picture is a reference";
        }
        const INT ref_poc = p.PicOrderCntValList[i];
        const UINT ref_slot = entry.Index7Bits;
        if (ref_slot >= memory.desc.ArraySize || ref_slot == slot) {
            return "RefPicList[" + str(i) + "] names surface " + str(ref_slot) +
                   ", which cannot hold a reference of this picture";
        }
        const auto found = std::find_if(dpb_.begin(), dpb_.end(), [&](const Reference& r) { return r.poc == ref_poc; });
        if (found == dpb_.end()) {
            return "PicOrderCntValList[" + str(i) + "] is " + str(ref_poc) +
                   ", but the stream holds no reference picture at that POC";
        }
        TextureMemory::Held held;
        {
            std::lock_guard<std::mutex> hold(memory.held_lock);
            held = memory.held[ref_slot];
        }
        if (held.picture != found->picture) {
            return "RefPicList[" + str(i) + "] names surface " + str(ref_slot) + " for the reference at POC " +
                   str(ref_poc) + ", but that surface holds " +
                   (held.picture == 0 ? std::string("no decoded picture")
                                      : "another picture (POC " + str(held.poc) + ")") +
                   "; the reference is on surface " + str(found->slot);
        }
        kept.push_back(*found);
    }
    // A CRA picture that keeps nothing and whose count is its lsb may begin
    // anew as well as go on: what came before binds it no further.
    const bool may_begin = begins || (type == 21 && kept.empty() && poc == lsb);
    // A set coded in the header says which pictures stay references and which predict.
    if (first.set_in_header && !first.set_predicted) {
        auto compare = [&](const std::vector<ReferenceSetEntry>& coded, const std::vector<ReferenceSetEntry>& given,
                           const char* list) -> std::optional<std::string> {
            for (const auto& e : coded) {
                const INT ref_poc = static_cast<INT>(poc + e.delta);
                const bool held = !may_begin && std::any_of(dpb_.begin(), dpb_.end(),
                                                            [&](const Reference& r) { return r.poc == ref_poc; });
                const auto sub =
                    std::find_if(given.begin(), given.end(), [&](const auto& g) { return g.delta == e.delta; });
                if (sub == given.end()) {
                    if (held) {
                        return "RefPicList leaves out the picture at POC " + str(ref_poc) +
                               ", which the slice's reference set keeps";
                    }
                    if (e.used) {
                        return "the slice predicts from the picture at POC " + str(ref_poc) +
                               ", which the stream does not hold";
                    }
                    continue;  // a picture the set keeps for later, gone already
                }
                if (sub->used != e.used) {
                    return std::string(list) + (e.used ? " leaves out" : " lists") + " the reference at POC " +
                           str(ref_poc) + ", which the slice's reference set marks " + (e.used ? "used" : "unused");
                }
            }
            for (const auto& g : given) {
                if (std::none_of(coded.begin(), coded.end(), [&](const auto& e) { return e.delta == g.delta; })) {
                    return "RefPicList lists the picture at POC " + str(poc + g.delta) +
                           ", which is not in the slice's reference set";
                }
            }
            return std::nullopt;
        };
        if (auto e = compare(first.set.negatives, references.negatives, "RefPicSetStCurrBefore")) return e;
        if (auto e = compare(first.set.positives, references.positives, "RefPicSetStCurrAfter")) return e;
    }

    // The picture buffer the sequence asks for: its references and the picture itself, on the decoder's surfaces.
    const unsigned dpb_minus1 = p.sps_max_dec_pic_buffering_minus1;
    if (kept.size() > dpb_minus1) {
        return "sps_max_dec_pic_buffering_minus1 is " + str(dpb_minus1) + ", but the picture keeps " +
               str(kept.size()) + " reference pictures besides itself";
    }
    if (dpb_minus1 + 1 > memory.desc.ArraySize) {
        return "sps_max_dec_pic_buffering_minus1 is " + str(dpb_minus1) + ": its " + str(dpb_minus1 + 1) +
               " pictures do not fit the decoder's " + str(memory.desc.ArraySize) + " surfaces";
    }
    if (!may_begin && dpb_minus1 != dpb_minus1_) {
        return "sps_max_dec_pic_buffering_minus1 is " + str(dpb_minus1) +
               ", but the coded video sequence began with " + str(dpb_minus1_);
    }
    if (!may_begin && p.NoPicReorderingFlag && poc < highest_poc_) {
        return "NoPicReorderingFlag is 1, but the picture at POC " + str(poc) +
               " comes after the picture at POC " + str(highest_poc_) + " in decoding order";
    }

    // The stream for libavcodec.
    const std::uint32_t pps_id = slice_pps_id(picture.slices.front());
    if (end_of_sequence) out.insert(out.end(), {0, 0, 1, 36 << 1, 1});
    if (auto vps = video_parameter_set(); vps != sent_vps_) {
        out.insert(out.end(), vps.begin(), vps.end());
        sent_vps_ = std::move(vps);
    }
    if (auto sps = sequence_parameter_set(p, picture.matrices); sps != sent_sps_) {
        out.insert(out.end(), sps.begin(), sps.end());
        sent_sps_ = std::move(sps);
    }
    const auto pps = picture_parameter_set(p, pps_id);
    out.insert(out.end(), pps.begin(), pps.end());
    for (std::size_t i = 0; i < slices.size(); ++i) append_rewritten_slice(slices[i], picture.slices[i], references, out);

    pending_.valid = true;
    pending_.picture = next_picture_number();
    pending_.poc = static_cast<INT>(poc);
    pending_.begins = may_begin;
    // The picture is prevTid0Pic for the pictures after it.
    pending_.sets_previous = first.temporal_id == 0 && !(type >= 6 && type <= 9) && !(type < 16 && type % 2 == 0);
    pending_.msb = static_cast<std::int32_t>(msb);
    pending_.lsb = lsb;
    pending_.references = std::move(kept);
    pending_.dpb_minus1 = static_cast<UCHAR>(dpb_minus1);
    return std::nullopt;
}

void CardStream::finish(TextureMemory& memory, UINT slot, bool decoded) {
    const bool moves_on = decoded && pending_.valid;
    {
        std::lock_guard<std::mutex> hold(memory.held_lock);
        memory.held[slot] = {moves_on ? pending_.picture : 0, pending_.poc};
    }
    if (!moves_on) return;
    started_ = true;
    if (pending_.begins) highest_poc_ = pending_.poc;
    highest_poc_ = std::max(highest_poc_, pending_.poc);
    dpb_minus1_ = pending_.dpb_minus1;
    if (pending_.sets_previous) {
        prev_msb_ = pending_.msb;
        prev_lsb_ = pending_.lsb;
    }
    // Pictures the picture did not name are references no more.
    dpb_ = std::move(pending_.references);
    dpb_.push_back({pending_.picture, pending_.poc, slot});
    pending_ = Pending{};
}

}  // namespace corvantine_platform::d3d11
