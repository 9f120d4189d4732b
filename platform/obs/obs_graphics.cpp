// What Linux libobs 29 lacks of OBS's Direct3D 11 renderer: its device type and
// device, and shared keyed-mutex textures. The module and the tests link with
// gs_get_device_type, gs_get_device_obj, gs_texture_create, gs_texture_destroy
// and gs_copy_texture wrapped (see CMakeLists.txt), so that they reach these
// while libobs itself keeps its own.

#include <obs.h>

#include <corvantine_platform/obs_graphics.h>
#include <dxgi.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include "calls.h"
#include "com/com_object.h"
#include "d3d11/simulation.h"

extern "C" {
int __real_gs_get_device_type(void);
void* __real_gs_get_device_obj(void);
gs_texture_t* __real_gs_texture_create(uint32_t width, uint32_t height, enum gs_color_format color_format,
                                       uint32_t levels, const uint8_t** data, uint32_t flags);
void __real_gs_texture_destroy(gs_texture_t* texture);
void __real_gs_copy_texture(gs_texture_t* destination, gs_texture_t* source);
}

namespace corvantine_platform {

namespace {

using d3d11::misuse;

// GS_INVALID_HANDLE, which the Linux headers do not define.
constexpr uint32_t kInvalidHandle = UINT32_MAX;

// The shared texture behind a gs texture made with GS_SHARED_KM_TEX.
struct Backing {
    Ref<ID3D11Texture2D> texture;
    Ref<IDXGIKeyedMutex> mutex;
    uint32_t handle = kInvalidHandle;
    uint32_t width = 0;
    uint32_t height = 0;
    gs_color_format format = GS_BGRA;
    bool acquired = false;  // OBS's side holds the keyed mutex
    bool drawn = false;     // drawn into since it was acquired
    gs_stagesurf_t* stage = nullptr;
};

struct ObsGraphics {
    std::mutex lock;
    bool direct3d11 = true;
    bool read_back = true;
    Ref<ID3D11Device> device;
    // Only the graphics thread, inside OBS's graphics context, uses a backing's fields.
    std::map<gs_texture_t*, Backing> backings;
};

ObsGraphics& graphics() {
    static ObsGraphics g;
    return g;
}

// OBS's device, made when missing; call with the lock held.
ID3D11Device* device_locked(ObsGraphics& g) {
    if (g.device || current_adapters().empty()) return g.device.get();
    Ref<IDXGIFactory1> factory;
    Ref<IDXGIAdapter1> adapter;
    if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(factory.put()))) || FAILED(factory->EnumAdapters1(0, adapter.put()))) {
        return nullptr;
    }
    Ref<ID3D11Device> device;
    if (FAILED(D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                 nullptr, 0, D3D11_SDK_VERSION, device.put(), nullptr, nullptr))) {
        return nullptr;
    }
    Ref<ID3D11Multithread> multithread;
    if (SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(multithread.put())))) {
        multithread->SetMultithreadProtected(TRUE);
    }
    g.device = device;
    return g.device.get();
}

ID3D11Device* simulated_device() {
    ObsGraphics& g = graphics();
    std::lock_guard<std::mutex> hold(g.lock);
    return g.direct3d11 ? device_locked(g) : nullptr;
}

DXGI_FORMAT dxgi_format(gs_color_format format) {
    switch (format) {
        case GS_BGRA:
            return DXGI_FORMAT_B8G8R8A8_UNORM;
        case GS_RGBA:
            return DXGI_FORMAT_R8G8B8A8_UNORM;
        default:
            misuse("shared textures other than GS_BGRA and GS_RGBA are not simulated");
    }
}

// The shared texture for a new gs texture, made as libobs's renderer makes it:
// its keyed mutex taken with key 0. Nothing when the device refuses it.
bool make_backing(ID3D11Device* device, uint32_t width, uint32_t height, gs_color_format format, uint32_t levels,
                  Backing& backing) {
    if (levels != 1) misuse("shared textures with mipmaps are not simulated");
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = dxgi_format(format);
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
    if (FAILED(device->CreateTexture2D(&desc, nullptr, backing.texture.put()))) return false;
    if (FAILED(backing.texture->QueryInterface(IID_PPV_ARGS(backing.mutex.put())))) return false;
    // libobs goes on without a handle when it cannot get one.
    Ref<IDXGIResource> resource;
    HANDLE handle = nullptr;
    if (SUCCEEDED(backing.texture->QueryInterface(IID_PPV_ARGS(resource.put()))) &&
        SUCCEEDED(resource->GetSharedHandle(&handle))) {
        backing.handle = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
    }
    if (backing.mutex->AcquireSync(0, INFINITE) != S_OK) return false;
    backing.acquired = true;
    backing.width = width;
    backing.height = height;
    backing.format = format;
    return true;
}

Backing* backing_of(gs_texture_t* texture) {
    ObsGraphics& g = graphics();
    std::lock_guard<std::mutex> hold(g.lock);
    const auto found = g.backings.find(texture);
    // std::map keeps the element where it is while others come and go.
    return found == g.backings.end() ? nullptr : &found->second;
}

// What OBS drew reaches the shared memory before another device may see it.
void read_back(gs_texture_t* texture, Backing& backing) {
    if (backing.stage == nullptr) backing.stage = gs_stagesurface_create(backing.width, backing.height, backing.format);
    if (backing.stage == nullptr) misuse("libobs made no staging surface to read a shared texture back");
    gs_stage_texture(backing.stage, texture);
    uint8_t* data = nullptr;
    uint32_t linesize = 0;
    if (!gs_stagesurface_map(backing.stage, &data, &linesize)) misuse("libobs did not map a shared texture's read-back");
    d3d11::write_texture_rows(backing.texture.get(), data, linesize, backing.height);
    gs_stagesurface_unmap(backing.stage);
}

}  // namespace

void set_obs_direct3d11(bool on) {
    ObsGraphics& g = graphics();
    std::lock_guard<std::mutex> hold(g.lock);
    g.direct3d11 = on;
}

void set_obs_read_back(bool on) {
    ObsGraphics& g = graphics();
    std::lock_guard<std::mutex> hold(g.lock);
    g.read_back = on;
}

ID3D11Device* obs_d3d11_device() {
    ObsGraphics& g = graphics();
    std::lock_guard<std::mutex> hold(g.lock);
    return device_locked(g);
}

namespace {

bool read_back_on() {
    ObsGraphics& g = graphics();
    std::lock_guard<std::mutex> hold(g.lock);
    return g.read_back;
}

}  // namespace

}  // namespace corvantine_platform

// Each call is a call into the layer, so that what the layer does inside (its
// bookkeeping, the simulated device's) is told apart from what its caller does.
#define OBS_LAYER_CALL(name)                  \
    static CallSite obs_call_site_(name);     \
    const CallScope obs_call_scope_(obs_call_site_)

extern "C" {

int __wrap_gs_get_device_type(void) {
    using namespace corvantine_platform;
    OBS_LAYER_CALL("gs_get_device_type");
    return simulated_device() != nullptr ? GS_DEVICE_DIRECT3D_11 : __real_gs_get_device_type();
}

void* __wrap_gs_get_device_obj(void) {
    using namespace corvantine_platform;
    OBS_LAYER_CALL("gs_get_device_obj");
    ID3D11Device* device = simulated_device();
    return device != nullptr ? static_cast<void*>(device) : __real_gs_get_device_obj();
}

gs_texture_t* __wrap_gs_texture_create(uint32_t width, uint32_t height, enum gs_color_format color_format,
                                       uint32_t levels, const uint8_t** data, uint32_t flags) {
    using namespace corvantine_platform;
    OBS_LAYER_CALL("gs_texture_create");
    gs_texture_t* texture = __real_gs_texture_create(width, height, color_format, levels, data, flags);
    ID3D11Device* device = (flags & GS_SHARED_KM_TEX) != 0 ? simulated_device() : nullptr;
    if (texture == nullptr || device == nullptr) return texture;
    Backing backing;
    if (!make_backing(device, width, height, color_format, levels, backing)) {
        __real_gs_texture_destroy(texture);
        return nullptr;
    }
    ObsGraphics& g = graphics();
    std::lock_guard<std::mutex> hold(g.lock);
    g.backings[texture] = std::move(backing);
    return texture;
}

void __wrap_gs_texture_destroy(gs_texture_t* texture) {
    using namespace corvantine_platform;
    OBS_LAYER_CALL("gs_texture_destroy");
    gs_stagesurf_t* stage = nullptr;
    {
        ObsGraphics& g = graphics();
        std::lock_guard<std::mutex> hold(g.lock);
        if (const auto found = g.backings.find(texture); found != g.backings.end()) {
            stage = found->second.stage;
            g.backings.erase(found);
        }
    }
    if (stage != nullptr) gs_stagesurface_destroy(stage);
    __real_gs_texture_destroy(texture);
}

void __wrap_gs_copy_texture(gs_texture_t* destination, gs_texture_t* source) {
    using namespace corvantine_platform;
    OBS_LAYER_CALL("gs_copy_texture");
    Backing* backing = backing_of(destination);
    if (backing != nullptr && !backing->acquired) {
        misuse("gs_copy_texture into a shared texture whose keyed mutex OBS's side does not hold");
    }
    __real_gs_copy_texture(destination, source);
    if (backing != nullptr) backing->drawn = true;
}

uint32_t gs_texture_get_shared_handle(gs_texture_t* texture) {
    using namespace corvantine_platform;
    OBS_LAYER_CALL("gs_texture_get_shared_handle");
    const Backing* backing = backing_of(texture);
    return backing != nullptr ? backing->handle : kInvalidHandle;
}

int gs_texture_acquire_sync(gs_texture_t* texture, uint64_t key, uint32_t ms) {
    using namespace corvantine_platform;
    OBS_LAYER_CALL("gs_texture_acquire_sync");
    if (obs_call_scope_.fault) return -1;
    Backing* backing = backing_of(texture);
    if (backing == nullptr) return -1;
    if (backing->acquired) return 0;
    const HRESULT hr = backing->mutex->AcquireSync(key, ms);
    if (hr == S_OK) {
        backing->acquired = true;
        return 0;
    }
    return hr == static_cast<HRESULT>(WAIT_TIMEOUT) ? ETIMEDOUT : -1;
}

int gs_texture_release_sync(gs_texture_t* texture, uint64_t key) {
    using namespace corvantine_platform;
    OBS_LAYER_CALL("gs_texture_release_sync");
    if (obs_call_scope_.fault) return -1;
    Backing* backing = backing_of(texture);
    if (backing == nullptr) return -1;
    if (!backing->acquired) return 0;
    if (backing->drawn && read_back_on()) {
        read_back(texture, *backing);
        backing->drawn = false;
    }
    if (backing->mutex->ReleaseSync(key) != S_OK) return -1;
    backing->acquired = false;
    return 0;
}

}  // extern "C"
