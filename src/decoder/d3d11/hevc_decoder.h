#pragma once
// HEVC Main decoding on a graphics adapter, through a Direct3D 11 device of the
// decoder's own: one sample in, one decoded picture out. A decoder and its
// pictures stay on the thread that opened it.

#include <d3d11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "decoder/d3d11/adapter_info.h"
#include "common/com_ref.h"
#include "decoder/d3d11/decoded_picture.h"
#include "decoder/d3d11/surface_bundle.h"
#include "decoder/decode_error.h"
#include "decoder/hevc/bitstream.h"
#include "decoder/hevc/hevc_stream.h"
#include "decoder/hevc/prepared_picture.h"

namespace corvantine::decoder {

// One sample: NAL units each behind a big-endian length of the record's
// nal_length_size bytes, numbered by the caller in decoding order.
struct CodedSample {
    std::span<const std::uint8_t> bytes;
    std::uint64_t number = 0;
};

class HevcDecoder {
public:
    // `held` is how many DecodedPictures the caller may keep at once. With a
    // LUID the decoder runs on that adapter, else on the first that decodes.
    static DecodeResult<HevcDecoder> open(std::span<const std::uint8_t> record, std::optional<std::uint64_t> luid,
                                          std::size_t held);

    // Appends exactly one picture on success, nothing on failure.
    DecodeResult<void> decode(const CodedSample& sample, std::vector<DecodedPicture>& out);

    const AdapterInfo& adapter() const { return adapter_; }
    const HevcStream& stream() const { return stream_; }
    std::size_t slot_count() const { return views_.size(); }

    HevcDecoder(HevcDecoder&&) = default;
    HevcDecoder& operator=(HevcDecoder&&) = default;

private:
    HevcDecoder() = default;

    DecodeResult<void> submit(const PreparedPicture& picture);

    std::optional<std::uint64_t> last_sample_;
    // One per picture slot, view k on array slice k.
    std::vector<ComRef<ID3D11VideoDecoderOutputView>> views_;
    AdapterInfo adapter_;
    HevcStream stream_;
    // Reused from sample to sample.
    SampleParse parse_;
    WrittenBitstream written_;
    SurfaceBundleHandle bundle_;
    ComRef<ID3D11VideoContext> video_context_;
    ComRef<ID3D11VideoDecoder> decoder_;
};

}  // namespace corvantine::decoder
