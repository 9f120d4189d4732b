#pragma once
// The HEVC stream a DXVA submission stands for: parameter sets written from
// the picture parameters (and the quantisation matrices), and each slice with
// its reference set written out in its own header. A submission a driver
// could not decode stops the process with the reason.

#include <dxva.h>

#include <cstdint>
#include <span>
#include <vector>

namespace corvantine_platform::d3d11 {

struct ReferenceSetEntry {
    std::int32_t delta;  // POC of the reference minus the picture's
    bool used;           // by the current picture
};

// The short-term reference set of RefPicList, PicOrderCntValList and the
// RefPicSet lists: negatives nearest first, then positives nearest first.
struct ReferenceSet {
    std::vector<ReferenceSetEntry> negatives, positives;
    unsigned used_count() const;
};

ReferenceSet reference_set_of(const DXVA_PicParams_HEVC& params);

// The video, sequence and picture parameter sets as Annex B units, start codes included.
std::vector<std::uint8_t> video_parameter_set();
std::vector<std::uint8_t> sequence_parameter_set(const DXVA_PicParams_HEVC& params, const DXVA_Qmatrix_HEVC* matrices);
std::vector<std::uint8_t> picture_parameter_set(const DXVA_PicParams_HEVC& params, std::uint32_t pps_id);

// The id of the PPS a slice names.
std::uint32_t slice_pps_id(std::span<const std::uint8_t> nal);

// Appends the slice NAL unit (header included, emulation prevention in place)
// with its reference set coded in its header, behind a start code.
void append_rewritten_slice(std::span<const std::uint8_t> nal, const DXVA_PicParams_HEVC& params,
                            const ReferenceSet& references, std::vector<std::uint8_t>& out);

}  // namespace corvantine_platform::d3d11
