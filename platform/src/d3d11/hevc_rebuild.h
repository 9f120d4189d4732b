#pragma once
// The HEVC stream a DXVA submission stands for: parameter sets written from
// the picture parameters (and the quantisation matrices), and each slice with
// its reference set written out in its own header. A submission whose fields
// do not fit the stream is refused with a sentence naming the field.

#include <dxva.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvantine_platform::d3d11 {

struct ReferenceSetEntry {
    std::int32_t delta;  // POC of the reference minus the picture's
    bool used;           // by the current picture
    friend bool operator==(const ReferenceSetEntry&, const ReferenceSetEntry&) = default;
};

// A short-term reference set: negatives nearest first, then positives nearest first.
struct ReferenceSet {
    std::vector<ReferenceSetEntry> negatives, positives;
    unsigned used_count() const;
};

// The set of RefPicList, PicOrderCntValList and the RefPicSet lists, or why
// those fields do not make one.
std::optional<std::string> reference_set_of(const DXVA_PicParams_HEVC& params, ReferenceSet& set);

// What the card read from one slice segment header with the submitted parameters.
struct SliceHeaderFacts {
    unsigned nal_unit_type = 0;
    unsigned temporal_id = 0;
    unsigned slice_type = 0;          // 0 B, 1 P, 2 I
    std::uint32_t pic_order_cnt_lsb = 0;  // 0 for IDR pictures
    bool set_in_header = false;       // st_ref_pic_set coded in the header
    bool set_predicted = false;       // ... predicted from a set of the SPS
    std::size_t set_bits = 0;         // the bits the coded set took
    ReferenceSet set;                 // a coded set that is not predicted
    // Bits of the payload: the short-term set's choice (flag and set or index), when
    // the header has one, the end of the header and where the slice data begins.
    std::size_t rps_from = 0, rps_to = 0, header_end = 0, data_from = 0;
    std::vector<std::uint8_t> rbsp;
};

// The video, sequence and picture parameter sets as Annex B units, start codes included.
std::vector<std::uint8_t> video_parameter_set();
std::vector<std::uint8_t> sequence_parameter_set(const DXVA_PicParams_HEVC& params, const DXVA_Qmatrix_HEVC* matrices);
std::vector<std::uint8_t> picture_parameter_set(const DXVA_PicParams_HEVC& params, std::uint32_t pps_id);

// The id of the PPS a slice names.
std::uint32_t slice_pps_id(std::span<const std::uint8_t> nal);

// Reads slice `index` (a NAL unit, header included, emulation prevention in
// place) with the submitted parameters and the submission's reference set; an
// error names what does not fit.
std::optional<std::string> read_slice_header(std::span<const std::uint8_t> nal, std::size_t index,
                                             const DXVA_PicParams_HEVC& params, const ReferenceSet& references,
                                             SliceHeaderFacts& facts);

// Appends the slice with `references` coded in its header, behind a start code.
void append_rewritten_slice(const SliceHeaderFacts& facts, std::span<const std::uint8_t> nal,
                            const ReferenceSet& references, std::vector<std::uint8_t>& out);

}  // namespace corvantine_platform::d3d11
