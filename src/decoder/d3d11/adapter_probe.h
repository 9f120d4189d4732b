#pragma once
// Whether an adapter decodes a stream: a device of its own on the adapter and a
// raw, unencrypted decoder configuration for the stream.

#include <d3d11.h>

#include <optional>

#include "decoder/d3d11/com_ref.h"
#include "decoder/decode_error.h"

namespace corvantine::decoder {

// The D3D11_VIDEO_DECODER_DESC the probe and the decoder use: HEVC Main into NV12.
D3D11_VIDEO_DECODER_DESC decode_request(UINT width, UINT height);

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
                                                        const D3D11_VIDEO_DECODER_DESC& request);

}  // namespace corvantine::decoder
