// MFTEnum2 over the machine's hardware HEVC encoders, their activation objects,
// and the other mfplat.dll entry points of video: the DXGI device manager,
// surface buffers and tracked samples.

#include <combaseapi.h>
#include <evr.h>
#include <mfapi.h>
#include <mferror.h>

#include <corvantine_platform/video_encoder.h>

#include <mutex>

#include "calls.h"
#include "com/classes.h"
#include "media_foundation/address_of.h"
#include "media_foundation/attribute_store.h"
#include "media_foundation/dxgi_surface_buffer.h"
#include "media_foundation/hevc_encoder_transform.h"
#include "media_foundation/mfplat_enter.h"

namespace corvantine_platform {

HRESULT create_dxgi_device_manager(UINT* reset_token, IMFDXGIDeviceManager** manager);
HRESULT create_tracked_sample(IMFTrackedSample** sample);

namespace {

constexpr GUID kEncoderClass = {0x6ca50344, 0x051a, 0x4ded, {0x97, 0x79, 0xa4, 0x33, 0x05, 0x16, 0x5e, 0x35}};

std::mutex encoders_lock;
// The encoders MFTEnum2 reports, replaced by set_hardware_encoders and read under encoders_lock.
std::vector<SimulatedEncoder>& encoders() {
    static std::vector<SimulatedEncoder> list;
    return list;
}

// Two LUIDs are equal only when both halves match.
bool same_luid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// Activates the encoder once; ShutdownObject ends it, DetachObject forgets it.
class EncoderActivate final : public AttributeStore<IMFActivate, IMFActivate> {
public:
    explicit EncoderActivate(const SimulatedEncoder& encoder) : AttributeStore("IMFActivate"), adapter_(encoder.adapter) {
        set(MFT_FRIENDLY_NAME_Attribute, encoder.name);
        if (encoder.vendor) set(MFT_ENUM_HARDWARE_VENDOR_ID_Attribute, *encoder.vendor);
        set(MFT_ENUM_HARDWARE_URL_Attribute, std::wstring(L"AA243E5D-2F73-48c7-97F7-F6FA17651651"));
        set(MF_TRANSFORM_FLAGS_Attribute, UINT32{MFT_ENUM_FLAG_HARDWARE});
        set(MFT_TRANSFORM_CLSID_Attribute, kEncoderClass);
        // The adapter LUID is stored as the raw bytes of the struct, the same blob size that enum2
        // requires of a caller's MFT_ENUM_ADAPTER_LUID.
        const auto* bytes = reinterpret_cast<const UINT8*>(&encoder.adapter);
        set(MFT_ENUM_ADAPTER_LUID, std::vector<UINT8>(bytes, bytes + sizeof(LUID)));
    }

    // The transform is made on the first activation. Later calls, from any thread, query the same
    // transform until ShutdownObject or DetachObject drops it.
    HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** object) override {
        CORVANTINE_ENTER("IMFActivate::ActivateObject");
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        std::lock_guard<std::mutex> hold(activate_lock_);
        if (!transform_) transform_ = Ref<IMFTransform>::adopt(create_hevc_encoder_transform(adapter_));
        return transform_->QueryInterface(riid, object);
    }
    HRESULT STDMETHODCALLTYPE ShutdownObject() override {
        CORVANTINE_ENTER("IMFActivate::ShutdownObject");
        Ref<IMFTransform> transform;
        {
            std::lock_guard<std::mutex> hold(activate_lock_);
            // The transform is taken out under the lock and shut down outside it. A later
            // ActivateObject then makes a fresh one.
            transform = std::move(transform_);
        }
        if (transform) shut_down_hevc_encoder_transform(transform.get());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DetachObject() override {
        CORVANTINE_ENTER("IMFActivate::DetachObject");
        std::lock_guard<std::mutex> hold(activate_lock_);
        // Forgets the transform without shutting it down. Whoever holds references to it can keep
        // using it.
        transform_ = {};
        return S_OK;
    }

private:
    const LUID adapter_;
    std::mutex activate_lock_;
    Ref<IMFTransform> transform_;
};

// A null type matches anything. A GUID_NULL subtype matches any subtype of the right major type.
bool type_matches(const MFT_REGISTER_TYPE_INFO* wanted, REFGUID major, REFGUID subtype) {
    if (wanted == nullptr) return true;
    if (!(wanted->guidMajorType == major)) return false;
    return wanted->guidSubtype == GUID{} || wanted->guidSubtype == subtype;
}

HRESULT WINAPI enum2(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input_type,
                     const MFT_REGISTER_TYPE_INFO* output_type, IMFAttributes* attributes, IMFActivate*** activates,
                     UINT32* count) {
    CORVANTINE_MFPLAT_ENTER("MFTEnum2");
    if (activates == nullptr || count == nullptr) return E_POINTER;
    *activates = nullptr;
    *count = 0;
    std::optional<LUID> adapter;
    if (attributes != nullptr) {
        LayerScope inside;
        UINT32 size = 0;
        if (SUCCEEDED(attributes->GetBlobSize(MFT_ENUM_ADAPTER_LUID, &size))) {
            // A LUID filter must be a blob of exactly sizeof(LUID) bytes.
            if (size != sizeof(LUID)) return E_INVALIDARG;
            LUID luid{};
            if (const HRESULT hr = attributes->GetBlob(MFT_ENUM_ADAPTER_LUID, reinterpret_cast<UINT8*>(&luid),
                                                       sizeof luid, nullptr);
                FAILED(hr)) {
                return hr;
            }
            adapter = luid;
        } else {
            // Reached when GetBlobSize fails. If the item still exists, it has a type other than a
            // blob.
            MF_ATTRIBUTE_TYPE type;
            // Present, but not as the blob of a LUID.
            if (SUCCEEDED(attributes->GetItemType(MFT_ENUM_ADAPTER_LUID, &type))) return MF_E_INVALIDTYPE;
        }
    }
    // Hardware transforms are listed only when asked for.
    if (!(category == MFT_CATEGORY_VIDEO_ENCODER) || !(flags & MFT_ENUM_FLAG_HARDWARE) ||
        !type_matches(input_type, MFMediaType_Video, MFVideoFormat_NV12) ||
        !type_matches(output_type, MFMediaType_Video, MFVideoFormat_HEVC)) {
        // Any other query gets S_OK with no activates and a count of 0.
        return S_OK;
    }
    std::vector<SimulatedEncoder> found;
    {
        std::lock_guard<std::mutex> hold(encoders_lock);
        for (const SimulatedEncoder& e : encoders()) {
            // Without an adapter filter every encoder is listed. The list is copied so that
            // activates are made outside encoders_lock.
            if (!adapter || same_luid(*adapter, e.adapter)) found.push_back(e);
        }
    }
    if (found.empty()) return S_OK;
    // The caller frees the array with CoTaskMemFree and releases each activate in it.
    auto** array = static_cast<IMFActivate**>(CoTaskMemAlloc(found.size() * sizeof(IMFActivate*)));
    if (array == nullptr) return E_OUTOFMEMORY;
    // Each activate gets its own copy of the encoder's description.
    for (std::size_t i = 0; i < found.size(); ++i) array[i] = new EncoderActivate(found[i]);
    *activates = array;
    *count = static_cast<UINT32>(found.size());
    return S_OK;
}

HRESULT WINAPI dxgi_device_manager(UINT* reset_token, IMFDXGIDeviceManager** manager) {
    CORVANTINE_MFPLAT_ENTER("MFCreateDXGIDeviceManager");
    return create_dxgi_device_manager(reset_token, manager);
}

HRESULT WINAPI dxgi_surface_buffer(REFIID riid, IUnknown* surface, UINT subresource, BOOL bottom_up,
                                   IMFMediaBuffer** buffer) {
    CORVANTINE_MFPLAT_ENTER("MFCreateDXGISurfaceBuffer");
    return create_dxgi_surface_buffer(riid, surface, subresource, bottom_up, buffer);
}

HRESULT WINAPI tracked_sample(IMFTrackedSample** sample) {
    CORVANTINE_MFPLAT_ENTER("MFCreateTrackedSample");
    return create_tracked_sample(sample);
}

}  // namespace

void set_hardware_encoders(std::vector<SimulatedEncoder> list) {
    std::lock_guard<std::mutex> hold(encoders_lock);
    // Replaces the whole list; later MFTEnum2 calls see only the new encoders.
    encoders() = std::move(list);
}

std::vector<std::pair<std::string, FARPROC>> video_mfplat_exports() {
    static_assert(std::is_same_v<decltype(&enum2), decltype(&::MFTEnum2)>);
    static_assert(std::is_same_v<decltype(&dxgi_device_manager), decltype(&::MFCreateDXGIDeviceManager)>);
    static_assert(std::is_same_v<decltype(&dxgi_surface_buffer), decltype(&::MFCreateDXGISurfaceBuffer)>);
    static_assert(std::is_same_v<decltype(&tracked_sample), decltype(&::MFCreateTrackedSample)>);
    return {
        {"MFTEnum2", address_of(&enum2)},
        {"MFCreateDXGIDeviceManager", address_of(&dxgi_device_manager)},
        {"MFCreateDXGISurfaceBuffer", address_of(&dxgi_surface_buffer)},
        {"MFCreateTrackedSample", address_of(&tracked_sample)},
    };
}

}  // namespace corvantine_platform
