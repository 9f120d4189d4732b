// D3D11CreateDevice and the device with its video device interface.

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>

#include "hevc_engine.h"
#include "simulation.h"

namespace corvantine_platform::d3d11 {

namespace {

bool is_planar(DXGI_FORMAT format) { return format == DXGI_FORMAT_NV12; }

// The row pitch a driver gives: the width in bytes padded to 256, never tight.
UINT pitch_for(UINT width, DXGI_FORMAT format, UINT extra) {
    const UINT bytes = width * bytes_per_pixel(format);
    return (bytes + 64 + 255) / 256 * 256 + extra;
}

}  // namespace

std::uint32_t bytes_per_pixel(DXGI_FORMAT format) {
    switch (format) {
        case DXGI_FORMAT_R8_UNORM:
        case DXGI_FORMAT_NV12:
            return 1;
        case DXGI_FORMAT_R8G8_UNORM:
            return 2;
        case DXGI_FORMAT_R8G8B8A8_UNORM:
        case DXGI_FORMAT_B8G8R8A8_UNORM:
            return 4;
        default:
            return 0;
    }
}

Device::Device(std::shared_ptr<const SimulatedAdapter> adapter)
    : adapter_(std::move(adapter)), owner_(std::this_thread::get_id()) {}

Device::~Device() = default;

HRESULT Device::gate(const char* call) {
    if (removed_.load()) {
        injected(call);
        return DXGI_ERROR_DEVICE_REMOVED;
    }
    bool lost = false;
    const HRESULT hr = injected(call, &lost);
    if (lost) removed_.store(true);
    return hr;
}

void Device::check_thread(const char* call) const {
    // A protected device is one that several threads use under its lock.
    if (std::this_thread::get_id() != owner_ && !protected_.load()) {
        misuse(std::string(call) + " was called on a thread other than the one that created the device");
    }
}

HRESULT Device::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (interface_matches<IUnknown, ID3D11Device>(riid)) {
        *object = static_cast<ID3D11Device*>(this);
    } else if (interface_matches<IDXGIObject, IDXGIDevice>(riid)) {
        *object = static_cast<IDXGIDevice*>(this);
    } else if (interface_matches<ID3D11Multithread, ID3D10Multithread>(riid)) {
        *object = static_cast<ID3D11Multithread*>(this);
    } else if (riid == uuid_of<ID3D11VideoDevice>::value && adapter_->offers_video_interfaces) {
        *object = static_cast<ID3D11VideoDevice*>(this);
    } else {
        return E_NOINTERFACE;
    }
    add_ref();
    return S_OK;
}

void Device::GetImmediateContext(ID3D11DeviceContext** context) {
    const InsideCall inside_call;
    check_thread("ID3D11Device::GetImmediateContext");
    const auto held = hold();
    if (context_ == nullptr) {
        context_ = new Context(this);
    } else {
        context_->AddRef();
    }
    *context = static_cast<ID3D11DeviceContext*>(context_);
}

HRESULT Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial_data,
                                ID3D11Texture2D** texture) {
    const InsideCall inside_call;
    check_thread("ID3D11Device::CreateTexture2D");
    if (desc == nullptr) return E_INVALIDARG;
    if (initial_data != nullptr) misuse("CreateTexture2D with initial data is not simulated");
    const UINT shared_flags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
    if ((desc->MiscFlags & ~shared_flags) != 0) misuse("CreateTexture2D with misc flags other than sharing is not simulated");
    if (const HRESULT hr = gate("ID3D11Device::CreateTexture2D"); FAILED(hr)) {
        if (texture != nullptr) *texture = nullptr;
        return hr;
    }
    const D3D11_TEXTURE2D_DESC& d = *desc;
    const bool sizes_ok = d.Width >= 1 && d.Height >= 1 && d.Width <= D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION &&
                          d.Height <= D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION && d.ArraySize >= 1 &&
                          d.ArraySize <= D3D11_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION;
    const bool format_ok = bytes_per_pixel(d.Format) != 0 && (!is_planar(d.Format) || (d.Width % 2 == 0 && d.Height % 2 == 0));
    const bool layout_ok = d.MipLevels == 1 && d.SampleDesc.Count == 1 && d.SampleDesc.Quality == 0;
    bool usage_ok = false;
    switch (d.Usage) {
        case D3D11_USAGE_DEFAULT:
            usage_ok = d.CPUAccessFlags == 0 && (!(d.BindFlags & D3D11_BIND_DECODER) || d.Format == DXGI_FORMAT_NV12);
            break;
        case D3D11_USAGE_STAGING:
            usage_ok = d.BindFlags == 0 && d.CPUAccessFlags != 0 &&
                       (d.CPUAccessFlags & ~(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE)) == 0;
            break;
        default:
            misuse("only default and staging textures are simulated");
    }
    // Shared memory is default memory, shared one way only.
    const bool sharing_ok = d.MiscFlags == 0 || (d.Usage == D3D11_USAGE_DEFAULT && d.MiscFlags != shared_flags);
    if (!sizes_ok || !format_ok || !layout_ok || !usage_ok || !sharing_ok) {
        if (texture != nullptr) *texture = nullptr;
        return E_INVALIDARG;
    }
    // A null out pointer asks only whether the description is valid.
    if (texture == nullptr) return S_FALSE;
    *texture = new Texture(this, make_texture_memory(d, pitch_for(d.Width, d.Format, adapter_->extra_row_pitch),
                                                     adapter_->luid));
    return S_OK;
}

HRESULT Device::OpenSharedResource(HANDLE resource, REFIID riid, void** opened) {
    const InsideCall inside_call;
    check_thread("ID3D11Device::OpenSharedResource");
    if (opened == nullptr) return E_INVALIDARG;
    *opened = nullptr;
    if (const HRESULT hr = gate("ID3D11Device::OpenSharedResource"); FAILED(hr)) return hr;
    const auto handle = reinterpret_cast<std::uintptr_t>(resource);
    auto memory = handle > 0xFFFFFFFFu ? nullptr : shared_memory(static_cast<UINT>(handle));
    // Memory of another adapter cannot be opened here.
    if (memory == nullptr || memory->luid.LowPart != adapter_->luid.LowPart ||
        memory->luid.HighPart != adapter_->luid.HighPart) {
        return E_INVALIDARG;
    }
    auto* texture = new Texture(this, std::move(memory));
    const HRESULT hr = texture->QueryInterface(riid, opened);
    texture->Release();
    return hr;
}

HRESULT Device::GetAdapter(IDXGIAdapter** adapter) {
    if (adapter == nullptr) return E_INVALIDARG;
    *adapter = nullptr;
    if (const HRESULT hr = gate("IDXGIDevice::GetAdapter"); FAILED(hr)) return hr;
    *adapter = make_adapter(adapter_);
    return S_OK;
}

bool Device::supports_profile(const GUID& profile) const {
    return std::find(adapter_->profiles.begin(), adapter_->profiles.end(), profile) != adapter_->profiles.end();
}

bool Device::decodes(const D3D11_VIDEO_DECODER_DESC& desc) const {
    return supports_profile(desc.Guid) &&
           std::find(adapter_->formats.begin(), adapter_->formats.end(), desc.OutputFormat) !=
               adapter_->formats.end() &&
           desc.SampleWidth >= 1 && desc.SampleHeight >= 1 && desc.SampleWidth <= adapter_->max_decode_width &&
           desc.SampleHeight <= adapter_->max_decode_height;
}

UINT Device::GetVideoDecoderProfileCount() {
    const InsideCall inside_call;
    check_thread("ID3D11VideoDevice::GetVideoDecoderProfileCount");
    return static_cast<UINT>(adapter_->profiles.size());
}

HRESULT Device::GetVideoDecoderProfile(UINT index, GUID* profile) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoDevice::GetVideoDecoderProfile");
    if (const HRESULT hr = gate("ID3D11VideoDevice::GetVideoDecoderProfile"); FAILED(hr)) return hr;
    if (profile == nullptr || index >= adapter_->profiles.size()) return E_INVALIDARG;
    *profile = adapter_->profiles[index];
    return S_OK;
}

HRESULT Device::CheckVideoDecoderFormat(const GUID* profile, DXGI_FORMAT format, BOOL* supported) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoDevice::CheckVideoDecoderFormat");
    if (const HRESULT hr = gate("ID3D11VideoDevice::CheckVideoDecoderFormat"); FAILED(hr)) return hr;
    if (profile == nullptr || supported == nullptr || !supports_profile(*profile)) return E_INVALIDARG;
    *supported = std::find(adapter_->formats.begin(), adapter_->formats.end(), format) != adapter_->formats.end();
    return S_OK;
}

HRESULT Device::GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC* desc, UINT* count) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoDevice::GetVideoDecoderConfigCount");
    if (const HRESULT hr = gate("ID3D11VideoDevice::GetVideoDecoderConfigCount"); FAILED(hr)) return hr;
    if (desc == nullptr || count == nullptr || !supports_profile(desc->Guid)) return E_INVALIDARG;
    *count = decodes(*desc) ? static_cast<UINT>(adapter_->configs.size()) : 0;
    return S_OK;
}

HRESULT Device::GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC* desc, UINT index,
                                      D3D11_VIDEO_DECODER_CONFIG* config) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoDevice::GetVideoDecoderConfig");
    if (const HRESULT hr = gate("ID3D11VideoDevice::GetVideoDecoderConfig"); FAILED(hr)) return hr;
    if (desc == nullptr || config == nullptr || !decodes(*desc) || index >= adapter_->configs.size()) {
        return E_INVALIDARG;
    }
    *config = adapter_->configs[index];
    return S_OK;
}

HRESULT Device::CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC* desc, const D3D11_VIDEO_DECODER_CONFIG* config,
                                   ID3D11VideoDecoder** decoder) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoDevice::CreateVideoDecoder");
    if (decoder == nullptr) return E_POINTER;
    *decoder = nullptr;
    if (const HRESULT hr = gate("ID3D11VideoDevice::CreateVideoDecoder"); FAILED(hr)) return hr;
    if (desc == nullptr || config == nullptr || !decodes(*desc)) return E_INVALIDARG;
    const bool known = std::any_of(adapter_->configs.begin(), adapter_->configs.end(),
                                   [&](const D3D11_VIDEO_DECODER_CONFIG& c) {
                                       return std::memcmp(&c, config, sizeof c) == 0;
                                   });
    if (!known) return E_INVALIDARG;
    auto engine = HevcEngine::make();
    if (engine == nullptr) return E_OUTOFMEMORY;
    *decoder = new VideoDecoder(this, *desc, *config, std::move(engine));
    return S_OK;
}

HRESULT Device::CreateVideoDecoderOutputView(ID3D11Resource* resource,
                                             const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc,
                                             ID3D11VideoDecoderOutputView** view) {
    const InsideCall inside_call;
    check_thread("ID3D11VideoDevice::CreateVideoDecoderOutputView");
    if (view != nullptr) *view = nullptr;
    Texture* texture = as_texture(resource, this, "CreateVideoDecoderOutputView");
    if (const HRESULT hr = gate("ID3D11VideoDevice::CreateVideoDecoderOutputView"); FAILED(hr)) return hr;
    if (desc == nullptr || !supports_profile(desc->DecodeProfile) ||
        desc->ViewDimension != D3D11_VDOV_DIMENSION_TEXTURE2D ||
        !(texture->desc().BindFlags & D3D11_BIND_DECODER) ||
        desc->Texture2D.ArraySlice >= texture->desc().ArraySize) {
        return E_INVALIDARG;
    }
    if (view == nullptr) return S_FALSE;
    *view = new OutputView(this, texture, *desc);
    return S_OK;
}

DeviceChild::DeviceChild(Device* device) : device_(device) { device_->add_child_reference(); }

DeviceChild::~DeviceChild() { device_->release_child_reference(); }

void DeviceChild::check_thread(const char* call) const {
    device_->check_thread(call);
    const std::string_view name(call);
    if (name.starts_with("ID3D11DeviceContext::") || name.starts_with("ID3D11VideoContext")) {
        device_->check_context_use(call);
    }
}

void Device::check_context_use(const char* call) const {
    // The driver serialises each call of a protected device, but the encoder's
    // own sequences on the context are not to be interleaved with another's.
    if (!shared_with_encoder_.load()) return;
    // Without protection the encoder's threads and the caller's would race in
    // the driver, whatever locks the caller holds.
    if (!protected_.load()) {
        misuse(std::string(call) + " on a device an encoder transform shares, without multithread protection");
    }
    if (InsideEncoder::here()) return;
    if (entered_by_.load() != std::this_thread::get_id()) {
        misuse(std::string(call) +
               " on a device an encoder transform shares, without the device's ID3D10Multithread::Enter");
    }
}

namespace {
thread_local int encoder_work = 0;
}  // namespace

InsideEncoder::InsideEncoder() { ++encoder_work; }
InsideEncoder::~InsideEncoder() { --encoder_work; }
bool InsideEncoder::here() { return encoder_work > 0; }

}  // namespace corvantine_platform::d3d11

HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, HMODULE software, UINT flags,
                                 const D3D_FEATURE_LEVEL* feature_levels, UINT feature_level_count,
                                 UINT sdk_version, ID3D11Device** device, D3D_FEATURE_LEVEL* feature_level,
                                 ID3D11DeviceContext** immediate_context) {
    using namespace corvantine_platform::d3d11;
    if (device != nullptr) *device = nullptr;
    if (immediate_context != nullptr) *immediate_context = nullptr;
    if (const HRESULT hr = injected("D3D11CreateDevice"); FAILED(hr)) return hr;
    // An explicit adapter needs the unknown driver type, and the unknown type needs an adapter.
    if ((adapter != nullptr) != (driver_type == D3D_DRIVER_TYPE_UNKNOWN) || sdk_version != D3D11_SDK_VERSION ||
        (feature_levels == nullptr && feature_level_count != 0) ||
        (software != nullptr && driver_type != D3D_DRIVER_TYPE_SOFTWARE)) {
        return E_INVALIDARG;
    }
    if (adapter == nullptr) misuse("devices on the default adapter or on a software driver are not simulated");
    auto simulated = simulated_adapter(adapter);
    if (simulated == nullptr) misuse("D3D11CreateDevice on an adapter this layer did not make");
    if ((flags & D3D11_CREATE_DEVICE_VIDEO_SUPPORT) && !simulated->video_support) return DXGI_ERROR_UNSUPPORTED;
    if (feature_level != nullptr) *feature_level = D3D_FEATURE_LEVEL_11_1;
    if (device == nullptr && immediate_context == nullptr) return S_FALSE;
    auto* made = new Device(std::move(simulated));
    if (immediate_context != nullptr) made->GetImmediateContext(immediate_context);
    if (device != nullptr) {
        *device = made;
    } else {
        made->Release();
    }
    return S_OK;
}
