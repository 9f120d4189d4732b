// Opening the hardware HEVC encoder on OBS's graphics adapter: a device of its
// own there, the video processor that turns OBS's BGRA into NV12, OBS's shared
// textures, and the adapter's asynchronous encoder transform.

#include "plugin/send/encode/encoder_parts.h"

#include <d3d10.h>
#include <objbase.h>
#include <oleauto.h>

#include <mferror.h>

#include <exception>
#include <system_error>

#include "common/sdk_gaps.h"
#include "plugin/media_loader/call_wrappers.h"
#include "plugin/send/encode/encoder_parts.h"

namespace corvantine::send {

namespace {

using plugin::windows_error;

std::string with_cause(const char* text, HRESULT hr) { return std::string(text) + ": " + windows_error(hr).text; }

constexpr const char* kNotStarted = "the encoder did not start";
constexpr const char* kNoConversion = "the graphics card converts no video";
constexpr const char* kNoSuchVideo = "the encoder takes no such video";
constexpr const char* kNoHardwareEncoder = "no hardware HEVC encoder on OBS's graphics adapter";

D3D11_TEXTURE2D_DESC picture_desc(DXGI_FORMAT format) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = kEncodeWidth;
    d.Height = kEncodeHeight;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = format;
    d.SampleDesc = {1, 0};
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    return d;
}

void set_codec_value(ICodecAPI* codec, const GUID& api, UINT32 value, bool boolean = false) {
    VARIANT v;
    VariantInit(&v);
    if (boolean) {
        v.vt = VT_BOOL;
        v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        v.vt = VT_UI4;
        v.ulVal = value;
    }
    (void)codec->SetValue(&api, &v);  // an encoder that refuses one keeps its own
}

void set_codec_values(ICodecAPI* codec, bool intel, std::uint32_t bitrate, std::uint16_t fps) {
    set_codec_value(codec, CODECAPI_AVLowLatencyMode, 1, true);
    // Intel's encoders keep peak-constrained VBR closer to the rate than their CBR.
    set_codec_value(codec, CODECAPI_AVEncCommonRateControlMode, intel ? 1 : 0);
    set_codec_value(codec, CODECAPI_AVEncCommonMeanBitRate, bitrate);
    set_codec_value(codec, CODECAPI_AVEncMPVGOPSize, 2u * fps);
    set_codec_value(codec, CODECAPI_AVEncMPVDefaultBPictureCount, 0);
}

LUID luid_of(std::uint64_t packed) {
    LUID luid{};
    luid.LowPart = static_cast<DWORD>(packed);
    luid.HighPart = static_cast<LONG>(static_cast<std::uint32_t>(packed >> 32));
    return luid;
}

Result<ComRef<IDXGIAdapter1>, std::string> adapter_with_luid(LUID luid) {
    ComRef<IDXGIFactory1> factory;
    HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.put()));
    if (FAILED(hr)) return fail(with_cause("no graphics adapter", hr));
    for (UINT index = 0;; ++index) {
        ComRef<IDXGIAdapter1> adapter;
        hr = factory->EnumAdapters1(index, adapter.put());
        if (hr == DXGI_ERROR_NOT_FOUND) return fail(std::string("OBS's graphics adapter is not there"));
        if (FAILED(hr)) return fail(with_cause("no graphics adapter", hr));
        DXGI_ADAPTER_DESC1 desc{};
        hr = adapter->GetDesc1(&desc);
        if (FAILED(hr)) return fail(with_cause("no graphics adapter", hr));
        if (desc.AdapterLuid.LowPart == luid.LowPart && desc.AdapterLuid.HighPart == luid.HighPart) return adapter;
    }
}

// Steps on the device: the input texture, the video processor and its views.
Result<void, std::string> make_converter(EncoderParts& parts) {
    const D3D11_TEXTURE2D_DESC input_desc = picture_desc(DXGI_FORMAT_B8G8R8A8_UNORM);
    HRESULT hr = parts.device->CreateTexture2D(&input_desc, nullptr, parts.input_texture.put());
    if (FAILED(hr)) return fail(with_cause(kNoConversion, hr));
    if (!parts.input_texture) return fail(std::string(kNoConversion));

    auto video_device = parts.device.query<ID3D11VideoDevice>(&hr);
    if (FAILED(hr)) return fail(with_cause(kNoConversion, hr));
    if (!video_device) return fail(std::string(kNoConversion));
    parts.video_context = parts.context.query<ID3D11VideoContext1>(&hr);
    if (FAILED(hr)) return fail(with_cause(kNoConversion, hr));
    if (!parts.video_context) return fail(std::string(kNoConversion));

    const UINT fps = parts.fps;
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    content.InputFrameRate = {fps, 1};
    content.InputWidth = kEncodeWidth;
    content.InputHeight = kEncodeHeight;
    content.OutputFrameRate = {fps, 1};
    content.OutputWidth = kEncodeWidth;
    content.OutputHeight = kEncodeHeight;
    content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
    hr = video_device->CreateVideoProcessorEnumerator(&content, parts.processor_enum.put());
    if (FAILED(hr)) return fail(with_cause(kNoConversion, hr));
    if (!parts.processor_enum) return fail(std::string(kNoConversion));
    hr = video_device->CreateVideoProcessor(parts.processor_enum.get(), 0, parts.processor.put());
    if (FAILED(hr)) return fail(with_cause(kNoConversion, hr));
    if (!parts.processor) return fail(std::string(kNoConversion));

    ID3D11VideoContext1* video = parts.video_context.get();
    ID3D11VideoProcessor* processor = parts.processor.get();
    const RECT whole{0, 0, static_cast<LONG>(kEncodeWidth), static_cast<LONG>(kEncodeHeight)};
    video->VideoProcessorSetStreamFrameFormat(processor, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    video->VideoProcessorSetStreamSourceRect(processor, 0, TRUE, &whole);
    video->VideoProcessorSetStreamDestRect(processor, 0, TRUE, &whole);
    video->VideoProcessorSetOutputTargetRect(processor, TRUE, &whole);
    video->VideoProcessorSetStreamAutoProcessingMode(processor, 0, FALSE);
    video->VideoProcessorSetStreamColorSpace1(processor, 0, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
    video->VideoProcessorSetOutputColorSpace1(processor, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);

    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input_view{};
    input_view.FourCC = 0;
    input_view.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    input_view.Texture2D.MipSlice = 0;
    input_view.Texture2D.ArraySlice = 0;
    hr = video_device->CreateVideoProcessorInputView(parts.input_texture.get(), parts.processor_enum.get(),
                                                     &input_view, parts.input_view.put());
    if (FAILED(hr)) return fail(with_cause(kNoConversion, hr));
    if (!parts.input_view) return fail(std::string(kNoConversion));

    const D3D11_TEXTURE2D_DESC nv12_desc = picture_desc(DXGI_FORMAT_NV12);
    for (std::size_t i = 0; i < kNv12Count; ++i) {
        hr = parts.device->CreateTexture2D(&nv12_desc, nullptr, parts.nv12[i].put());
        if (FAILED(hr)) return fail(with_cause(kNoConversion, hr));
        if (!parts.nv12[i]) return fail(std::string(kNoConversion));
        D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC output_view{};
        output_view.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
        output_view.Texture2D.MipSlice = 0;
        hr = video_device->CreateVideoProcessorOutputView(parts.nv12[i].get(), parts.processor_enum.get(),
                                                          &output_view, parts.nv12_views[i].put());
        if (FAILED(hr)) return fail(with_cause(kNoConversion, hr));
        if (!parts.nv12_views[i]) return fail(std::string(kNoConversion));
    }
    return Ok{};
}

Result<void, std::string> open_obs_textures(EncoderParts& parts, const SharedTextures& shared) {
    for (std::size_t i = 0; i < shared.handles.size(); ++i) {
        const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(shared.handles[i]));
        HRESULT hr = parts.device->OpenSharedResource(handle, __uuidof(ID3D11Texture2D),
                                                      reinterpret_cast<void**>(parts.obs_textures[i].put()));
        if (FAILED(hr)) return fail(with_cause("OBS's picture memory is not there", hr));
        if (!parts.obs_textures[i]) return fail(std::string("OBS's picture memory is not there"));
        parts.obs_mutexes[i] = parts.obs_textures[i].query<IDXGIKeyedMutex>(&hr);
        if (FAILED(hr)) return fail(with_cause("OBS's picture memory has no mutex", hr));
        if (!parts.obs_mutexes[i]) return fail(std::string("OBS's picture memory has no mutex"));
    }
    return Ok{};
}

Result<void, std::string> start_transform(EncoderParts& parts, const HardwareEncoderFound& found,
                                          std::uint32_t bitrate) {
    const plugin::MfPlat& plat = *parts.media_foundation;
    auto transform = plugin::activate_transform(parts.activate.get());
    if (!transform) return fail(std::string(kNotStarted) + ": " + transform.error().text);
    parts.transform = std::move(*transform);
    ComRef<IMFAttributes> attributes;
    HRESULT hr = parts.transform->GetAttributes(attributes.put());
    if (SUCCEEDED(hr) && !attributes) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr)) hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
    if (FAILED(hr)) return fail(with_cause(kNotStarted, hr));
    (void)attributes->SetUINT32(MF_LOW_LATENCY, 1);  // a hint some encoders lack
    hr = parts.transform->QueryInterface(kIidCodecApi, reinterpret_cast<void**>(parts.codec_api.put()));
    if (FAILED(hr) || !parts.codec_api) return fail(with_cause(kNotStarted, FAILED(hr) ? hr : E_NOINTERFACE));
    parts.events = parts.transform.query<IMFMediaEventGenerator>(&hr);
    if (!parts.events) return fail(with_cause(kNotStarted, FAILED(hr) ? hr : E_NOINTERFACE));

    auto create_manager = plugin::resolve_mfplat_export(plat, "MFCreateDXGIDeviceManager");
    if (!create_manager) return fail(std::string(kNotStarted) + ": " + create_manager.error());
    UINT token = 0;
    hr = plugin::entry_point_as<MFCreateDXGIDeviceManagerFunction>(*create_manager)(&token,
                                                                                     parts.device_manager.put());
    if (FAILED(hr)) return fail(with_cause(kNotStarted, hr));
    if (auto reset = plugin::reset_device_manager(parts.device_manager.get(), parts.device.get(), token); !reset) {
        return fail(std::string(kNotStarted) + ": " + reset.error().text);
    }
    hr = parts.transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                         reinterpret_cast<ULONG_PTR>(parts.device_manager.get()));
    if (FAILED(hr)) return fail(with_cause(kNotStarted, hr));

    set_codec_values(parts.codec_api.get(), found.intel, bitrate, parts.fps);

    auto output = make_video_type(plat, MFVideoFormat_HEVC, parts.fps);
    if (!output) return fail(std::move(output).error());
    hr = (*output)->SetUINT32(MF_MT_AVG_BITRATE, bitrate);
    if (SUCCEEDED(hr)) hr = (*output)->SetUINT32(MF_MT_MPEG2_PROFILE, 1);  // Main
    if (FAILED(hr)) return fail(with_cause(kNoSuchVideo, hr));
    hr = parts.transform->SetOutputType(0, output->get(), 0);
    if (FAILED(hr)) return fail(with_cause(kNotStarted, hr));
    auto input = make_video_type(plat, MFVideoFormat_NV12, parts.fps);
    if (!input) return fail(std::move(input).error());
    hr = parts.transform->SetInputType(0, input->get(), 0);
    if (FAILED(hr)) return fail(with_cause(kNotStarted, hr));

    // Some encoders forget their values when the types are set.
    set_codec_values(parts.codec_api.get(), found.intel, bitrate, parts.fps);

    for (const MFT_MESSAGE_TYPE message : {MFT_MESSAGE_COMMAND_FLUSH, MFT_MESSAGE_NOTIFY_BEGIN_STREAMING,
                                           MFT_MESSAGE_NOTIFY_START_OF_STREAM}) {
        hr = parts.transform->ProcessMessage(message, 0);
        if (FAILED(hr)) return fail(with_cause(kNotStarted, hr));
    }
    return Ok{};
}

}  // namespace

Result<ComRef<IMFMediaType>, std::string> make_video_type(const plugin::MfPlat& plat, REFGUID subtype,
                                                          std::uint16_t fps) {
    ComRef<IMFMediaType> type;
    HRESULT hr = plat.create_media_type(type.put());
    if (SUCCEEDED(hr) && !type) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, subtype);
    if (SUCCEEDED(hr)) hr = type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{kEncodeWidth} << 32) | kEncodeHeight);
    if (SUCCEEDED(hr)) hr = type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{fps} << 32) | 1);
    if (SUCCEEDED(hr)) hr = type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
    if (FAILED(hr)) return fail(with_cause(kNoSuchVideo, hr));
    return type;
}

Result<HardwareEncoderFound, std::string> find_hardware_hevc_encoder(const plugin::MfPlat& plat, LUID luid) {
    auto create_attributes = plugin::resolve_mfplat_export(plat, "MFCreateAttributes");
    if (!create_attributes) return fail(std::move(create_attributes).error());
    auto enumerate = plugin::resolve_mfplat_export(plat, "MFTEnum2");
    if (!enumerate) return fail(std::move(enumerate).error());

    ComRef<IMFAttributes> attributes;
    HRESULT hr = plugin::entry_point_as<MFCreateAttributesFunction>(*create_attributes)(attributes.put(), 1);
    if (SUCCEEDED(hr) && !attributes) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = attributes->SetBlob(kMftEnumAdapterLuid, reinterpret_cast<const UINT8*>(&luid), sizeof luid);
    if (FAILED(hr)) return fail(with_cause(kNoHardwareEncoder, hr));

    const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_HEVC};
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    hr = plugin::entry_point_as<MFTEnum2Function>(*enumerate)(
        MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, &input, &output,
        attributes.get(), &activates, &count);
    if (FAILED(hr)) {
        CoTaskMemFree(activates);
        return fail(with_cause(kNoHardwareEncoder, hr));
    }
    HardwareEncoderFound found;
    for (UINT32 i = 0; i < count; ++i) {
        if (activates[i] == nullptr) continue;
        if (!found.activate) {
            found.activate = ComRef<IMFActivate>(activates[i]);
        } else {
            activates[i]->Release();
        }
    }
    CoTaskMemFree(activates);
    if (!found.activate) return fail(std::string(kNoHardwareEncoder));
    WCHAR vendor[32] = {};
    UINT32 length = 0;
    if (SUCCEEDED(found.activate->GetString(kMftEnumHardwareVendorId, vendor, 32, &length))) {
        found.intel = std::wstring_view(vendor, length) == L"VEN_8086";
    }
    return found;
}

Result<HevcEncoder, std::string> open_hevc_encoder(std::shared_ptr<SenderLink> link, std::uint16_t fps,
                                                   std::uint32_t bitrate) {
    const std::optional<SharedTextures> shared =
        link && link->exchange ? link->exchange->textures() : std::nullopt;
    if (!shared) return fail(std::string("no picture memory"));
    auto parts = std::make_unique<EncoderParts>();
    parts->link = link;
    parts->fps = fps;
    parts->bitrate = bitrate;

    auto started = plugin::start_media_foundation_on_thread();
    if (!started) return fail(std::move(started).error());
    parts->media_foundation = *started;

    auto adapter = adapter_with_luid(luid_of(shared->adapter_luid));
    if (!adapter) return fail(std::move(adapter).error());
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    HRESULT hr = D3D11CreateDevice(adapter->get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                   D3D11_CREATE_DEVICE_VIDEO_SUPPORT | D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2,
                                   D3D11_SDK_VERSION, parts->device.put(), nullptr, parts->context.put());
    if (FAILED(hr)) return fail(with_cause("no graphics device", hr));
    if (!parts->device || !parts->context) return fail(std::string("no graphics device"));
    // The worker, Media Foundation's threads and the encoder share the device.
    parts->multithread = parts->device.query<ID3D10Multithread>();
    if (parts->multithread) parts->multithread->SetMultithreadProtected(TRUE);

    if (auto made = make_converter(*parts); !made) return fail(std::move(made).error());
    if (auto opened = open_obs_textures(*parts, *shared); !opened) return fail(std::move(opened).error());

    const plugin::MfPlat& plat = *parts->media_foundation;
    auto tracked = plugin::resolve_mfplat_export(plat, "MFCreateTrackedSample");
    if (!tracked) return fail(std::move(tracked).error());
    parts->create_tracked_sample = plugin::entry_point_as<MFCreateTrackedSampleFunction>(*tracked);
    auto surface = plugin::resolve_mfplat_export(plat, "MFCreateDXGISurfaceBuffer");
    if (!surface) return fail(std::move(surface).error());
    parts->create_surface_buffer = plugin::entry_point_as<MFCreateDXGISurfaceBufferFunction>(*surface);

    auto found = find_hardware_hevc_encoder(plat, luid_of(shared->adapter_luid));
    if (!found) return fail(std::move(found).error());
    parts->activate = found->activate;
    if (auto transform = start_transform(*parts, *found, bitrate); !transform) {
        return fail(std::move(transform).error());
    }

    auto feed = std::make_shared<FeedState>();
    feed->transform = parts->transform;
    feed->codec_api = parts->codec_api;
    feed->last_output = FeedState::Clock::now();
    feed->link = link;
    parts->feed = feed;
    try {
        auto events = parts->events;
        auto done = parts->thread_done;
        parts->thread.emplace([feed, events = std::move(events), done]() mutable {
            encoder_thread_main(std::move(feed), std::move(events));
            done->store(true, std::memory_order_release);
        });
    } catch (const std::system_error& error) {
        return fail(std::string(kNotStarted) + ": " + error.what());
    }
    return HevcEncoder(std::move(parts));
}

}  // namespace corvantine::send
