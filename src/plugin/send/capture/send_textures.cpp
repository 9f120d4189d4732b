// The three shared keyed-mutex textures of an exchange, made on OBS's device.

#include <d3d11.h>
#include <dxgi.h>

#include "common/com_ref.h"
#include "common/windows_error.h"
#include "plugin/send/capture/send_capture.h"

namespace corvantine::send {

namespace {

// The adapter OBS draws on, which the encoder must open too.
Result<std::uint64_t, std::string> obs_adapter_luid() {
    auto* device = static_cast<ID3D11Device*>(gs_get_device_obj());
    if (device == nullptr) return fail(std::string("OBS has no Direct3D 11 device"));
    ComRef<IDXGIDevice> dxgi_device;
    HRESULT hr = device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi_device.put()));
    if (FAILED(hr) || !dxgi_device) return fail("OBS's graphics adapter is unknown: " + hresult_text(hr));
    ComRef<IDXGIAdapter> adapter;
    if (hr = dxgi_device->GetAdapter(adapter.put()); FAILED(hr)) {
        return fail("OBS's graphics adapter is unknown: " + hresult_text(hr));
    }
    DXGI_ADAPTER_DESC desc{};
    if (hr = adapter->GetDesc(&desc); FAILED(hr)) return fail("OBS's graphics adapter is unknown: " + hresult_text(hr));
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(desc.AdapterLuid.HighPart)) << 32) |
           desc.AdapterLuid.LowPart;
}

}  // namespace

Result<DrawResources, std::string> create_send_textures(TextureExchange& exchange) {
    DrawResources draw;
    draw.texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
    SharedTextures shared;
    for (std::size_t i = 0; i < draw.textures.size(); ++i) {
        draw.textures[i] = gs_texture_create(1920, 1080, GS_BGRA, 1, nullptr, GS_RENDER_TARGET | GS_SHARED_KM_TEX);
        if (draw.textures[i] == nullptr) {
            destroy_draw_resources(draw);
            return fail(std::string("no picture memory for Direct3D"));
        }
        shared.handles[i] = gs_texture_get_shared_handle(draw.textures[i]);
        // A new keyed-mutex texture is held by its maker; key 0 leaves it free to draw into.
        const int released = gs_texture_release_sync(draw.textures[i], 0);
        if (shared.handles[i] == GS_INVALID_HANDLE || released != 0) {
            destroy_draw_resources(draw);
            return fail(std::string("no shared picture memory for Direct3D"));
        }
    }
    auto luid = obs_adapter_luid();
    if (!luid) {
        destroy_draw_resources(draw);
        return fail(std::move(luid.error()));
    }
    shared.adapter_luid = *luid;
    exchange.set_textures(shared);
    return draw;
}

}  // namespace corvantine::send
