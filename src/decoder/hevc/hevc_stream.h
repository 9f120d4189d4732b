#pragma once
// The state of one HEVC stream, fed one sample (one picture) at a time in
// decoding order, on the thread that owns it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "decoder/hevc/picture_slots.h"
#include "decoder/hevc/syntax_trace.h"
#include "decoder/decode_error.h"
#include "decoder/hevc/sets/parameter_set.h"
#include "decoder/hevc/slice_header.h"

namespace corvantine::decoder {

struct HevcStream {
    std::vector<PictureSlot> slots;
    // One trace per NAL unit handled, when kept.
    std::optional<std::vector<SyntaxTrace>> traces;
    ParameterSetTable sets;
    std::size_t nal_length_size = 4;
    // Fixed by the configuration record's first SPS.
    std::uint32_t visible_width = 0;
    std::uint32_t visible_height = 0;
    std::uint64_t dpb_size = 0;
    std::uint32_t coded_width = 0;
    std::uint32_t coded_height = 0;
    // POC state of prevTid0Pic.
    std::int32_t prev_poc_msb = 0;
    std::uint32_t prev_poc_lsb = 0;
    // The last StatusReportFeedbackNumber given.
    std::uint32_t status_number = 0;
    bool any_size = true;
    // The next picture must be a random access picture and begins a coded video sequence.
    bool at_start = true;
    // NoRaslOutputFlag of the latest random access picture.
    bool refuse_rasl = false;
    // The POC of the last decoded picture; pictures are shown in decoding order,
    // so a later picture of the same coded video sequence may not come before it.
    std::int32_t last_poc = 0;
};

// The slices of one sample's picture, gathered while its NAL units are read.
struct SampleSlices {
    // From each unit's header to its end, emulation-prevention bytes included.
    std::vector<std::span<const std::uint8_t>> units;
    std::optional<SliceHeader> first;
    std::uint8_t first_temporal_id = 0;
    std::uint8_t first_nal_unit_type = 0;
    bool end_of_sequence = false;
};

Result<HevcStream, DecodeError> parse_config_record(std::span<const std::uint8_t> record, bool any_size,
                                                    std::optional<std::vector<SyntaxTrace>> traces);

// Handles one NAL unit by its class; parameter sets are stored as they pass.
Result<void, DecodeError> parse_nal_unit(HevcStream& stream, std::span<const std::uint8_t> unit,
                                         SampleSlices& slices);

}  // namespace corvantine::decoder
