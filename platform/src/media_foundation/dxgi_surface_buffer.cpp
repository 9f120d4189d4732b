// A media buffer over one subresource of a texture: IMFDXGIBuffer hands out the
// texture; Lock gives a tight copy of the picture and Unlock writes it back, as
// Windows maps a surface into system memory.

#include "media_foundation/dxgi_surface_buffer.h"

#include <d3d11.h>
#include <mferror.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "calls.h"
#include "com/com_object.h"
#include "media_foundation/attribute_store.h"

namespace corvantine_platform {

namespace {

// Size of one tightly packed picture. NV12 is a full-size luma plane plus half as many bytes of
// interleaved chroma: 1920x1080 gives 1920*1080*3/2 = 3,110,400 bytes. Other formats take
// width*height*bytes per pixel.
DWORD picture_bytes(const D3D11_TEXTURE2D_DESC& d) {
    if (d.Format == DXGI_FORMAT_NV12) return d.Width * d.Height * 3 / 2;
    return d.Width * d.Height * d3d11::bytes_per_pixel(d.Format);
}

// Wraps one subresource of a texture this layer made. The first Lock copies the picture from the
// texture's padded rows into copy_. The last matching Unlock writes copy_ back, so writes through
// the locked pointer reach the texture only then. Lock depth and the copy are guarded by lock_.
class SurfaceBuffer final : public ComObjectWith<ComObject<IMFMediaBuffer, IMFMediaBuffer>, IMFDXGIBuffer> {
public:
    SurfaceBuffer(d3d11::Texture* texture, UINT subresource)
        : ComObjectWith("IMFMediaBuffer"), texture_(texture), subresource_(subresource) {
        // The buffer holds a reference to the texture for its whole life and releases it in the
        // destructor. This is what lets SurfaceOf carry a bare texture pointer.
        texture_->AddRef();
        max_length_ = picture_bytes(texture_->desc());
    }
    ~SurfaceBuffer() override { texture_->Release(); }

    HRESULT STDMETHODCALLTYPE Lock(BYTE** buffer, DWORD* max_length, DWORD* current_length) override {
        CORVANTINE_ENTER("IMFMediaBuffer::Lock");
        if (buffer == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> hold(lock_);
        // Only the outermost Lock copies from the texture. Nested locks return the same copy, so
        // writes made between them are kept.
        if (locks_++ == 0) copy_out();
        *buffer = copy_.data();
        // Both length outputs are optional and may be null.
        if (max_length) *max_length = max_length_;
        if (current_length) *current_length = current_length_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock() override {
        CORVANTINE_ENTER("IMFMediaBuffer::Unlock");
        std::lock_guard<std::mutex> hold(lock_);
        // Unlock without a matching Lock is refused.
        if (locks_ == 0) return E_INVALIDARG;
        if (--locks_ == 0) copy_back();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* current_length) override {
        CORVANTINE_ENTER("IMFMediaBuffer::GetCurrentLength");
        if (current_length == nullptr) return E_INVALIDARG;
        *current_length = current_length_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD current_length) override {
        CORVANTINE_ENTER("IMFMediaBuffer::SetCurrentLength");
        // The current length starts at 0 and may be set anywhere from 0 up to the picture size.
        if (current_length > max_length_) return E_INVALIDARG;
        current_length_ = current_length;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* max_length) override {
        CORVANTINE_ENTER("IMFMediaBuffer::GetMaxLength");
        if (max_length == nullptr) return E_INVALIDARG;
        *max_length = max_length_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetResource(REFIID riid, LPVOID* object) override {
        CORVANTINE_ENTER("IMFDXGIBuffer::GetResource");
        if (object == nullptr) return E_POINTER;
        // Gives out the wrapped texture itself, through its own QueryInterface.
        return static_cast<ID3D11Texture2D*>(texture_)->QueryInterface(riid, object);
    }
    HRESULT STDMETHODCALLTYPE GetSubresourceIndex(UINT* index) override {
        CORVANTINE_ENTER("IMFDXGIBuffer::GetSubresourceIndex");
        if (index == nullptr) return E_POINTER;
        *index = subresource_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetUnknown(REFIID, REFIID, LPVOID* object) override {
        CORVANTINE_ENTER("IMFDXGIBuffer::GetUnknown");
        if (object) *object = nullptr;
        // No data is stored with the surface, so every lookup answers MF_E_NOT_FOUND.
        return MF_E_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE SetUnknown(REFIID, IUnknown*) override {
        CORVANTINE_ENTER("IMFDXGIBuffer::SetUnknown");
        return E_NOTIMPL;  // no data is kept with the surface here
    }

    d3d11::Texture* texture() const { return texture_; }
    UINT subresource() const { return subresource_; }

private:
    // The rows of the picture, without the texture's row padding.
    void copy_out() {
        const auto& d = texture_->desc();
        copy_.assign(max_length_, 0);
        // For NV12 a row is Width bytes, both in the luma rows and in the interleaved chroma rows.
        // Example: 1920x1080 NV12 gives row 1920 and rows 3,110,400 / 1920 = 1620, that is 1080
        // luma rows plus 540 chroma rows, read row_pitch apart from the start of the slice.
        const std::size_t row = std::size_t{d.Width} * (d.Format == DXGI_FORMAT_NV12 ? 1 : d3d11::bytes_per_pixel(d.Format));
        const UINT rows = max_length_ / static_cast<DWORD>(row);
        const auto& memory = texture_->slice(subresource_);
        for (UINT r = 0; r < rows; ++r) std::memcpy(copy_.data() + r * row, memory.data() + std::size_t{r} * texture_->row_pitch(), row);
    }
    void copy_back() {
        const auto& d = texture_->desc();
        const std::size_t row = std::size_t{d.Width} * (d.Format == DXGI_FORMAT_NV12 ? 1 : d3d11::bytes_per_pixel(d.Format));
        // Uses the same row length and row count as copy_out, so the bytes go back exactly where
        // they were read from.
        const UINT rows = max_length_ / static_cast<DWORD>(row);
        auto& memory = texture_->slice(subresource_);
        for (UINT r = 0; r < rows; ++r) std::memcpy(memory.data() + std::size_t{r} * texture_->row_pitch(), copy_.data() + r * row, row);
    }

    d3d11::Texture* texture_;
    UINT subresource_;
    DWORD max_length_ = 0;
    DWORD current_length_ = 0;
    std::mutex lock_;
    // Depth of nested Lock calls; the texture is read when it goes from 0 to 1 and written back
    // when it returns to 0.
    int locks_ = 0;
    std::vector<BYTE> copy_;
};

}  // namespace

std::optional<SurfaceOf> surface_of(IMFMediaBuffer* buffer) {
    // Only buffers made by create_dxgi_surface_buffer are SurfaceBuffer, so any other
    // IMFMediaBuffer yields nothing.
    auto* surface = dynamic_cast<SurfaceBuffer*>(buffer);
    if (surface == nullptr) return std::nullopt;
    return SurfaceOf{surface->texture(), surface->subresource()};
}

HRESULT create_dxgi_surface_buffer(REFIID riid, IUnknown* surface, UINT subresource, BOOL bottom_up,
                                   IMFMediaBuffer** buffer) {
    if (buffer == nullptr) return E_POINTER;
    *buffer = nullptr;
    // Bottom-up surfaces are refused.
    if (surface == nullptr || bottom_up) return E_INVALIDARG;
    // Only ID3D11Texture2D is accepted as the surface interface.
    if (!(riid == uuid_of<ID3D11Texture2D>::value)) return E_INVALIDARG;
    ID3D11Texture2D* texture2d = nullptr;
    if (FAILED(surface->QueryInterface(IID_PPV_ARGS(&texture2d)))) return E_INVALIDARG;
    auto* texture = dynamic_cast<d3d11::Texture*>(texture2d);
    // The reference from QueryInterface is dropped at once. The buffer takes its own reference in
    // its constructor.
    texture2d->Release();
    // A texture that is not one of this layer's d3d11::Texture objects is reported through
    // d3d11::misuse.
    if (texture == nullptr) d3d11::misuse("MFCreateDXGISurfaceBuffer on a texture this layer did not make");
    // The subresource must index an existing array slice. Formats whose bytes_per_pixel is 0 are
    // refused, which also keeps picture_bytes from giving an empty picture.
    if (subresource >= texture->desc().ArraySize || d3d11::bytes_per_pixel(texture->desc().Format) == 0) {
        return E_INVALIDARG;
    }
    *buffer = static_cast<IMFMediaBuffer*>(new SurfaceBuffer(texture, subresource));
    return S_OK;
}

}  // namespace corvantine_platform
