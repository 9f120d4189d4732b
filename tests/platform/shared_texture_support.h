#pragma once
// Devices and BGRA pictures for the tests of shared textures: pictures go in and
// come out through staging textures, as a Direct3D 11 program moves them.

#include <d3d11.h>
#include <dxgi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace shared_texture_test {

// An owned COM reference, for these tests and the encoder's.
template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    ~Ref() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    // Lets go of what it holds, so that it can be filled again.
    T** out() {
        reset();
        return &p;
    }
    T* operator->() const { return p; }
};

struct DeviceAndContext {
    Ref<ID3D11Device> device;
    Ref<ID3D11DeviceContext> context;
};

// A device on the machine's adapter `index`.
inline DeviceAndContext make_device(UINT index) {
    DeviceAndContext made;
    Ref<IDXGIFactory1> factory;
    EXPECT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.out())), S_OK);
    Ref<IDXGIAdapter1> adapter;
    EXPECT_EQ(factory->EnumAdapters1(index, adapter.out()), S_OK);
    EXPECT_EQ(D3D11CreateDevice(adapter.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                0, D3D11_SDK_VERSION, made.device.out(), nullptr, made.context.out()),
              S_OK);
    return made;
}

inline D3D11_TEXTURE2D_DESC bgra(UINT width, UINT height, D3D11_USAGE usage, UINT misc = 0) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = width;
    d.Height = height;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc = {1, 0};
    d.Usage = usage;
    if (usage == D3D11_USAGE_STAGING) {
        d.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
    } else {
        d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    }
    d.MiscFlags = misc;
    return d;
}

// The tight BGRA rows of a texture, copied out through a staging texture.
inline std::vector<std::uint8_t> read_pixels(DeviceAndContext& on, ID3D11Texture2D* texture) {
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    Ref<ID3D11Texture2D> staging;
    const D3D11_TEXTURE2D_DESC staging_desc = bgra(desc.Width, desc.Height, D3D11_USAGE_STAGING);
    EXPECT_EQ(on.device->CreateTexture2D(&staging_desc, nullptr, staging.out()), S_OK);
    on.context->CopyResource(staging.p, texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(on.context->Map(staging.p, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    std::vector<std::uint8_t> pixels(std::size_t{desc.Width} * desc.Height * 4);
    for (UINT row = 0; row < desc.Height; ++row) {
        std::memcpy(pixels.data() + std::size_t{row} * desc.Width * 4,
                    static_cast<const std::uint8_t*>(mapped.pData) + std::size_t{row} * mapped.RowPitch, desc.Width * 4);
    }
    on.context->Unmap(staging.p, 0);
    return pixels;
}

// Tight BGRA rows copied into a texture through a staging texture.
inline void write_pixels(DeviceAndContext& on, ID3D11Texture2D* texture, const std::vector<std::uint8_t>& pixels) {
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    Ref<ID3D11Texture2D> staging;
    const D3D11_TEXTURE2D_DESC staging_desc = bgra(desc.Width, desc.Height, D3D11_USAGE_STAGING);
    EXPECT_EQ(on.device->CreateTexture2D(&staging_desc, nullptr, staging.out()), S_OK);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(on.context->Map(staging.p, 0, D3D11_MAP_WRITE, 0, &mapped), S_OK);
    for (UINT row = 0; row < desc.Height; ++row) {
        std::memcpy(static_cast<std::uint8_t*>(mapped.pData) + std::size_t{row} * mapped.RowPitch,
                    pixels.data() + std::size_t{row} * desc.Width * 4, desc.Width * 4);
    }
    on.context->Unmap(staging.p, 0);
    on.context->CopyResource(texture, staging.p);
}

}  // namespace shared_texture_test
