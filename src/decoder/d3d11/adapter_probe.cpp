#include "decoder/d3d11/adapter_probe.h"

#include <cstring>

#include "common/sdk_gaps.h"
#include "decoder/d3d11/gpu_failure.h"

namespace corvantine::decoder {

namespace {

// DXVA_NoEncrypt.
constexpr GUID kNoEncryption = {0x1b81bed0, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};

constexpr USHORT kMostRenderTargets = 64;

DecodeError probe_failure(HRESULT code) {
    return gpu_failure("a graphics adapter could not be asked whether it decodes HEVC", code);
}

}  // namespace

DecodeRequest decode_request(UINT width, UINT height) {
    DecodeRequest request{};
    request.Guid = kDecoderProfileHevcMain;
    request.SampleWidth = width;
    request.SampleHeight = height;
    request.OutputFormat = DXGI_FORMAT_NV12;
    return request;
}

DecodeResult<std::optional<ProbedDevice>> probe_adapter(IDXGIAdapter1* adapter,
                                                        const DecodeRequest& request) {
    using Capable = std::optional<ProbedDevice>;
    ProbedDevice probed;
    const HRESULT created = D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                              D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                              probed.device.put(), nullptr, probed.context.put());
    if (created == E_INVALIDARG || created == DXGI_ERROR_UNSUPPORTED) return Capable{};
    if (FAILED(created)) return fail(probe_failure(created));
    if (!probed.device || !probed.context) return fail_message("D3D11 gave no device");

    probed.video_device = probed.device.query<ID3D11VideoDevice>();
    if (!probed.video_device) return Capable{};

    const UINT profiles = probed.video_device->GetVideoDecoderProfileCount();
    bool has_profile = false;
    for (UINT i = 0; i < profiles && !has_profile; ++i) {
        GUID profile{};
        if (const HRESULT hr = probed.video_device->GetVideoDecoderProfile(i, &profile); FAILED(hr)) {
            return fail(probe_failure(hr));
        }
        has_profile = IsEqualGUID(profile, request.Guid);
    }
    if (!has_profile) return Capable{};

    BOOL supported = FALSE;
    if (const HRESULT hr = probed.video_device->CheckVideoDecoderFormat(&request.Guid, request.OutputFormat,
                                                                        &supported);
        FAILED(hr)) {
        return fail(probe_failure(hr));
    }
    if (!supported) return Capable{};

    UINT configs = 0;
    if (const HRESULT hr = probed.video_device->GetVideoDecoderConfigCount(&request, &configs); FAILED(hr)) {
        return fail(probe_failure(hr));
    }
    for (UINT i = 0; i < configs; ++i) {
        D3D11_VIDEO_DECODER_CONFIG config{};
        if (const HRESULT hr = probed.video_device->GetVideoDecoderConfig(&request, i, &config); FAILED(hr)) {
            return fail(probe_failure(hr));
        }
        if (config.ConfigBitstreamRaw == 1 && IsEqualGUID(config.guidConfigBitstreamEncryption, kNoEncryption) &&
            config.ConfigMinRenderTargetBuffCount <= kMostRenderTargets) {
            probed.config = config;
            return Capable{std::move(probed)};
        }
    }
    return Capable{};
}

}  // namespace corvantine::decoder
