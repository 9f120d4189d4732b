#pragma once
// One sample's picture made ready for the hardware, and what the stream takes
// from it once the hardware decoded it.

#include <windows.h>
// dxva.h needs the base types first.
#include <dxva.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "decoder/hevc/hevc_stream.h"
#include "decoder/hevc/picture_slots.h"
#include "decoder/decode_error.h"

namespace corvantine::decoder {

struct PreparedPicture {
    // Borrowed from the sample.
    std::vector<std::span<const std::uint8_t>> slices;
    DXVA_PicParams_HEVC pic_params{};
    // The slots that stay references.
    ReferenceMask reference_mask = 0;
    std::int32_t prev_poc_msb = 0;
    std::uint32_t prev_poc_lsb = 0;
    bool end_of_sequence = false;
    bool refuse_rasl = false;
    bool no_rasl_output = false;
    std::uint8_t nal_unit_type = 0;

    std::size_t slot() const { return pic_params.CurrPic.Index7Bits; }
    std::int32_t pic_order_cnt_val() const { return pic_params.CurrPicOrderCntVal; }
};

// Splits a sample into its NAL units and handles each, into `slices`, whose
// storage it reuses.
Result<void, DecodeError> read_sample(HevcStream& stream, std::span<const std::uint8_t> sample,
                                      SampleSlices& slices);
Result<SampleSlices, DecodeError> read_sample(HevcStream& stream, std::span<const std::uint8_t> sample);

// Random access rules, picture order, references, slot and picture parameters of
// a sample's picture, into `picture`, whose storage it reuses. Changes no stream state.
Result<void, DecodeError> prepare_picture(const HevcStream& stream, const SampleSlices& slices,
                                          PreparedPicture& picture);
Result<PreparedPicture, DecodeError> prepare_picture(const HevcStream& stream, const SampleSlices& slices);

// Refuses a picture that would be shown before one decoded earlier.
Result<void, DecodeError> check_display_order(const HevcStream& stream, const PreparedPicture& picture);

// What parsing one sample fills, kept from sample to sample so that a warm
// stream's parse needs no heap.
struct SampleParse {
    SampleSlices slices;
    PreparedPicture picture;
};

// read_sample, prepare_picture and check_display_order, into `parse`.
Result<void, DecodeError> parse_sample(HevcStream& stream, std::span<const std::uint8_t> sample, SampleParse& parse);
Result<PreparedPicture, DecodeError> parse_sample(HevcStream& stream, std::span<const std::uint8_t> sample);

struct FinishedPicture {
    SlotHolder holder;
    std::size_t slot = 0;
};

// Applies a prepared picture after the hardware decoded it.
FinishedPicture finish_picture(const PreparedPicture& picture, HevcStream& stream);

}  // namespace corvantine::decoder
