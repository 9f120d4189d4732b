#pragma once
// Whether an adapter decodes a stream: a device of its own on the adapter and a
// raw, unencrypted decoder configuration for the stream.

#include <d3d11.h>

#include <optional>

#include "common/com_ref.h"
#include "decoder/decode_error.h"

namespace corvantine::decoder {

// What the probe asks and the decoder is made for: HEVC Main of a coded size into NV12.
using DecodeRequest = D3D11_VIDEO_DECODER_DESC;

DecodeRequest decode_request(UINT width, UINT height);

// What a capable probe made, for the decoder to keep.
struct ProbedDevice {
    ComRef<ID3D11Device> device;
    ComRef<ID3D11DeviceContext> context;
    ComRef<ID3D11VideoDevice> video_device;
    D3D11_VIDEO_DECODER_CONFIG config{};
};

// The device when the adapter decodes the request, nothing when it does not,
// or the failure that kept the question from being answered.
DecodeResult<std::optional<ProbedDevice>> probe_adapter(IDXGIAdapter1* adapter,
                                                        const DecodeRequest& request);

}  // namespace corvantine::decoder
