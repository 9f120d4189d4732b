// Textures with their memory, shared handles and keyed mutexes, decoder
// output views and video decoders.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "decode_engine.h"
#include "hevc_engine.h"
#include "simulation.h"

namespace corvantine_platform::d3d11 {

namespace {

// Shared handles, as the kernel's table of them: a handle names the memory
// while some texture of it lives.
struct SharedHandles {
    std::mutex lock;
    std::map<UINT, std::weak_ptr<TextureMemory>> memories;
    UINT next = 0x40000002;  // legacy shared handles are small multiples of four plus two
};

SharedHandles& shared_handles() {
    static SharedHandles handles;
    return handles;
}

}  // namespace

TextureMemory::TextureMemory(const D3D11_TEXTURE2D_DESC& d, UINT pitch, LUID adapter_luid)
    : desc(d), row_pitch(pitch), luid(adapter_luid) {
    const UINT rows = d.Format == DXGI_FORMAT_NV12 ? d.Height + d.Height / 2 : d.Height;
    slices.reserve(d.ArraySize);
    for (UINT i = 0; i < d.ArraySize; ++i) slices.emplace_back(static_cast<std::size_t>(row_pitch) * rows);
    decodes_pending.assign(d.ArraySize, 0);
    held.assign(d.ArraySize, {});
}

TextureMemory::~TextureMemory() {
    if (handle == 0) return;
    SharedHandles& h = shared_handles();
    std::lock_guard<std::mutex> hold(h.lock);
    h.memories.erase(handle);
}

std::shared_ptr<TextureMemory> make_texture_memory(const D3D11_TEXTURE2D_DESC& desc, UINT row_pitch, LUID luid) {
    auto memory = std::make_shared<TextureMemory>(desc, row_pitch, luid);
    if (desc.MiscFlags & (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)) {
        SharedHandles& h = shared_handles();
        std::lock_guard<std::mutex> hold(h.lock);
        memory->handle = h.next;
        h.next += 4;
        h.memories[memory->handle] = memory;
    }
    return memory;
}

std::shared_ptr<TextureMemory> shared_memory(UINT handle) {
    SharedHandles& h = shared_handles();
    std::lock_guard<std::mutex> hold(h.lock);
    const auto found = h.memories.find(handle);
    return found == h.memories.end() ? nullptr : found->second.lock();
}

Texture::Texture(Device* device, std::shared_ptr<TextureMemory> memory)
    : DeviceChild(device), memory_(std::move(memory)), states_(memory_->desc.ArraySize) {}

VideoMemory& Texture::slice(UINT index) {
    wait_for_decodes(*memory_, index);
    return memory_->slices[index];
}

Texture::~Texture() {
    // A holder that goes away leaves the mutex abandoned, as on Windows.
    std::lock_guard<std::mutex> hold(memory_->lock);
    if (memory_->holder == this) {
        memory_->holder = nullptr;
        memory_->abandoned = true;
        memory_->released.notify_all();
    }
}

HRESULT Texture::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (interface_matches<IUnknown, ID3D11DeviceChild, ID3D11Resource, ID3D11Texture2D>(riid)) {
        *object = static_cast<ID3D11Texture2D*>(this);
    } else if (interface_matches<IDXGIObject, IDXGIDeviceSubObject, IDXGIResource>(riid)) {
        *object = static_cast<IDXGIResource*>(this);
    } else if (riid == uuid_of<IDXGIKeyedMutex>::value && keyed()) {
        *object = static_cast<IDXGIKeyedMutex*>(this);
    } else {
        return E_NOINTERFACE;
    }
    add_ref();
    return S_OK;
}

UINT Texture::memory_rows() const {
    return desc().Format == DXGI_FORMAT_NV12 ? desc().Height + desc().Height / 2 : desc().Height;
}

void Texture::GetDevice(ID3D11Device** device) {
    *device = device_or_self();
}

void Texture::GetDesc(D3D11_TEXTURE2D_DESC* desc) { *desc = memory_->desc; }

HRESULT Texture::GetSharedHandle(HANDLE* handle) {
    if (handle == nullptr) return E_INVALIDARG;
    *handle = nullptr;
    if (const HRESULT hr = device()->gate("IDXGIResource::GetSharedHandle"); FAILED(hr)) return hr;
    if (memory_->handle == 0) return E_INVALIDARG;
    *handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(memory_->handle));
    return S_OK;
}

HRESULT Texture::AcquireSync(UINT64 key, DWORD milliseconds) {
    if (const HRESULT hr = device()->gate("IDXGIKeyedMutex::AcquireSync"); hr != S_OK) {
        return hr == DXGI_ERROR_DEVICE_REMOVED ? static_cast<HRESULT>(WAIT_ABANDONED) : hr;
    }
    std::unique_lock<std::mutex> hold(memory_->lock);
    if (memory_->holder == this) return DXGI_ERROR_INVALID_CALL;
    const auto free_with_key = [&] { return memory_->abandoned || (memory_->holder == nullptr && memory_->key == key); };
    if (milliseconds == INFINITE) {
        memory_->released.wait(hold, free_with_key);
    } else if (!memory_->released.wait_for(hold, std::chrono::milliseconds(milliseconds), free_with_key)) {
        return static_cast<HRESULT>(WAIT_TIMEOUT);
    }
    if (memory_->abandoned) return static_cast<HRESULT>(WAIT_ABANDONED);
    memory_->holder = this;
    return S_OK;
}

HRESULT Texture::ReleaseSync(UINT64 key) {
    if (const HRESULT hr = device()->gate("IDXGIKeyedMutex::ReleaseSync"); FAILED(hr)) return hr;
    std::lock_guard<std::mutex> hold(memory_->lock);
    if (memory_->holder != this) return DXGI_ERROR_INVALID_CALL;
    memory_->holder = nullptr;
    memory_->key = key;
    memory_->released.notify_all();
    return S_OK;
}

bool Texture::may_touch() {
    if (!keyed()) return true;
    std::lock_guard<std::mutex> hold(memory_->lock);
    return memory_->holder == this;
}

void write_texture_rows(ID3D11Texture2D* resource, const std::uint8_t* rows, std::size_t pitch, UINT height) {
    auto* texture = dynamic_cast<Texture*>(resource);
    if (texture == nullptr) misuse("pixels written into a texture that is not one of this layer");
    if (!texture->may_touch()) misuse("drawing into a keyed-mutex texture without holding its mutex");
    const std::size_t row_bytes =
        std::min<std::size_t>(pitch, std::size_t{texture->desc().Width} * bytes_per_pixel(texture->desc().Format));
    std::uint8_t* out = texture->slice(0).data();
    for (UINT row = 0; row < std::min(height, texture->desc().Height); ++row) {
        std::memcpy(out + std::size_t{row} * texture->row_pitch(), rows + row * pitch, row_bytes);
    }
}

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
    : DeviceChild(device), desc_(desc), config_(config), engine_(std::make_unique<DecodeEngine>(std::move(engine))) {}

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
