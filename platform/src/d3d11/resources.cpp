// Textures, decoder output views and video decoders.

#include "hevc_engine.h"
#include "simulation.h"

namespace corvantine_platform::d3d11 {

Texture::Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc, UINT row_pitch)
    : DeviceChild(device), desc_(desc), row_pitch_(row_pitch), states_(desc.ArraySize) {
    slices_.resize(desc.ArraySize);
    for (auto& s : slices_) s.assign(static_cast<std::size_t>(row_pitch_) * memory_rows(), 0);
}

UINT Texture::memory_rows() const {
    return desc_.Format == DXGI_FORMAT_NV12 ? desc_.Height + desc_.Height / 2 : desc_.Height;
}

void Texture::GetDevice(ID3D11Device** device) {
    *device = device_or_self();
}

void Texture::GetDesc(D3D11_TEXTURE2D_DESC* desc) { *desc = desc_; }

Texture* as_texture(ID3D11Resource* resource, Device* device, const char* call) {
    auto* texture = dynamic_cast<Texture*>(resource);
    if (texture == nullptr) misuse(std::string(call) + " on a resource that is not a texture of this layer");
    if (texture->device() != device) misuse(std::string(call) + " on a texture of another device");
    return texture;
}

OutputView::OutputView(Device* device, Texture* texture, const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC& desc)
    : DeviceChild(device), texture_(texture), desc_(desc) {
    texture_->AddRef();
}

OutputView::~OutputView() { texture_->Release(); }

void OutputView::GetDevice(ID3D11Device** device) { *device = device_or_self(); }

void OutputView::GetResource(ID3D11Resource** resource) {
    texture_->AddRef();
    *resource = texture_;
}

void OutputView::GetDesc(D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc) { *desc = desc_; }

VideoDecoder::VideoDecoder(Device* device, const D3D11_VIDEO_DECODER_DESC& desc,
                           const D3D11_VIDEO_DECODER_CONFIG& config, std::unique_ptr<HevcEngine> engine)
    : DeviceChild(device), desc_(desc), config_(config), engine_(std::move(engine)) {}

VideoDecoder::~VideoDecoder() {
    // A frame left open is dropped with its decoder, as a driver does.
    if (frame_ && frame_->view != nullptr) {
        frame_->view->texture()->state(frame_->view->desc().Texture2D.ArraySlice).decoding = false;
        frame_->view->Release();
    }
}

void VideoDecoder::GetDevice(ID3D11Device** device) { *device = device_or_self(); }

HRESULT VideoDecoder::GetCreationParameters(D3D11_VIDEO_DECODER_DESC* desc, D3D11_VIDEO_DECODER_CONFIG* config) {
    if (desc != nullptr) *desc = desc_;
    if (config != nullptr) *config = config_;
    return S_OK;
}

ID3D11Device* DeviceChild::device_or_self() const {
    device_->AddRef();
    return device_;
}

}  // namespace corvantine_platform::d3d11
