#include "decoder/d3d11/picture_textures.h"

#include "common/sdk_gaps.h"
#include "decoder/d3d11/gpu_failure.h"

namespace corvantine::decoder {

namespace {

UINT to_multiple_of_128(UINT size) { return (size + 127) / 128 * 128; }

DecodeResult<ComRef<ID3D11Texture2D>> create_texture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC& desc) {
    ComRef<ID3D11Texture2D> texture;
    if (const HRESULT hr = device->CreateTexture2D(&desc, nullptr, texture.put()); FAILED(hr)) {
        return fail(gpu_failure("the GPU had no room for the pictures", hr));
    }
    if (!texture) return fail_message("the GPU had no room for the pictures");
    return texture;
}

}  // namespace

DecodeResult<PictureTextures> create_picture_array(ID3D11Device* device, UINT coded_width, UINT coded_height,
                                                   std::size_t slots) {
    PictureTextures textures;
    textures.width = to_multiple_of_128(coded_width);
    textures.height = to_multiple_of_128(coded_height);
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = textures.width;
    desc.Height = textures.height;
    desc.MipLevels = 1;
    desc.ArraySize = static_cast<UINT>(slots);
    desc.Format = DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_DECODER;
    auto array = create_texture(device, desc);
    if (!array) return fail(std::move(array).error());
    textures.array = std::move(*array);

    desc.ArraySize = 1;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    auto staging = create_texture(device, desc);
    if (!staging) return fail(std::move(staging).error());
    textures.staging = std::move(*staging);
    return textures;
}

DecodeResult<std::vector<ComRef<ID3D11VideoDecoderOutputView>>> create_output_views(
    ID3D11VideoDevice* video_device, ID3D11Texture2D* array, std::size_t slots) {
    std::vector<ComRef<ID3D11VideoDecoderOutputView>> views;
    views.reserve(slots);
    for (std::size_t k = 0; k < slots; ++k) {
        D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC desc{};
        desc.DecodeProfile = kDecoderProfileHevcMain;
        desc.ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
        desc.Texture2D.ArraySlice = static_cast<UINT>(k);
        ComRef<ID3D11VideoDecoderOutputView> view;
        if (const HRESULT hr = video_device->CreateVideoDecoderOutputView(array, &desc, view.put()); FAILED(hr)) {
            return fail(gpu_failure("the GPU's decode engine refused a picture slot", hr));
        }
        if (!view) return fail_message("the GPU's decode engine refused a picture slot");
        views.push_back(std::move(view));
    }
    return views;
}

}  // namespace corvantine::decoder
