// The simulated hardware HEVC encoder keeps Media Foundation's asynchronous
// contract, honours its ICodecAPI values as ffmpeg sees them in the stream it
// writes, is found by MFTEnum2 on its adapter's LUID, and shows the faults a
// test asks for. Its pictures come in as NV12 textures through the DXGI device
// manager and surface buffers; tracked samples call back on another thread.

#include <gtest/gtest.h>

#include <codecapi.h>
#include <combaseapi.h>
#include <d3d10.h>
#include <d3d11.h>
#include <evr.h>
#include <icodecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>
#include <oleauto.h>
#include <sched.h>

#include <corvantine_platform/video_device.h>
#include <corvantine_platform/video_encoder.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared_texture_support.h"
#include "support/library_entry.h"
#include "support/plane_psnr.h"
#include "support/run_process.h"

namespace cp = corvantine_platform;
using shared_texture_test::Ref;
using corvantine::test::entry;
using corvantine::test::psnr;
using corvantine::test::run_process;
using corvantine::test::split_lines;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr UINT kWidth = 160;
constexpr UINT kHeight = 96;
constexpr LUID kLuid = {0x4242, 7};
constexpr LUID kOtherLuid = {0x5151, 0};

// What a Windows program does to reach the entry points: loads mfplat.dll.
struct Mfplat {
    HMODULE module = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    decltype(&MFTEnum2) enum2 = entry<decltype(&MFTEnum2)>(module, "MFTEnum2");
    decltype(&MFCreateAttributes) attributes = entry<decltype(&MFCreateAttributes)>(module, "MFCreateAttributes");
    decltype(&MFCreateMediaType) media_type = entry<decltype(&MFCreateMediaType)>(module, "MFCreateMediaType");
    decltype(&MFCreateDXGIDeviceManager) device_manager =
        entry<decltype(&MFCreateDXGIDeviceManager)>(module, "MFCreateDXGIDeviceManager");
    decltype(&MFCreateDXGISurfaceBuffer) surface_buffer =
        entry<decltype(&MFCreateDXGISurfaceBuffer)>(module, "MFCreateDXGISurfaceBuffer");
    decltype(&MFCreateTrackedSample) tracked_sample =
        entry<decltype(&MFCreateTrackedSample)>(module, "MFCreateTrackedSample");
    ~Mfplat() { FreeLibrary(module); }
};

// Counts the samples given back, and on which thread. Reference counted for
// real: the work queue lets go of its reference after the callback returns,
// which can be after the test has ended.
class ReleaseCounter final : public IMFAsyncCallback {
public:
    static Ref<ReleaseCounter> make() {
        Ref<ReleaseCounter> counter;
        counter.p = new ReleaseCounter;
        return counter;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> other_thread{true};
    std::thread::id owner = std::this_thread::get_id();
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
            *object = this;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* result) override {
        if (std::this_thread::get_id() == owner) other_thread = false;
        IUnknown* object = nullptr;
        if (SUCCEEDED(result->GetObject(&object))) object->Release();
        ++calls;
        return S_OK;
    }

private:
    ReleaseCounter() = default;
    std::atomic<ULONG> references_{1};
};

// A picture whose content moves from one to the next.
Bytes nv12_picture(int index) {
    Bytes picture(kWidth * kHeight * 3 / 2);
    for (UINT y = 0; y < kHeight; ++y) {
        for (UINT x = 0; x < kWidth; ++x) {
            picture[y * kWidth + x] = static_cast<std::uint8_t>(40 + ((x + 3 * index) * 2 + y) % 170);
        }
    }
    for (UINT y = 0; y < kHeight / 2; ++y) {
        for (UINT x = 0; x < kWidth / 2; ++x) {
            picture[kWidth * kHeight + y * kWidth + 2 * x] = static_cast<std::uint8_t>(90 + (x + index) % 60);
            picture[kWidth * kHeight + y * kWidth + 2 * x + 1] = static_cast<std::uint8_t>(150 - y % 50);
        }
    }
    return picture;
}

class HevcEncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(mf.module, nullptr);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        cp::set_adapters({cp::hevc_adapter(L"Encoding", kLuid), cp::hevc_adapter(L"Other", kOtherLuid, 0x1002)});
        cp::set_hardware_encoders({{kLuid, L"VEN_8086", L"Encoder A"}, {kOtherLuid, std::nullopt, L"Encoder B"}});
        cp::set_encoder_faults({});
        Ref<IDXGIFactory1> factory;
        ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.out())), S_OK);
        Ref<IDXGIAdapter1> adapter;
        ASSERT_EQ(factory->EnumAdapters1(0, adapter.out()), S_OK);
        ASSERT_EQ(D3D11CreateDevice(adapter.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                    nullptr, 0, D3D11_SDK_VERSION, device.out(), nullptr, context.out()),
                  S_OK);
    }
    void TearDown() override {
        cp::set_encoder_faults({});
        if (activate.p) activate->ShutdownObject();
        events.reset();
        codec.reset();
        transform.reset();
        activate.reset();
        manager.reset();
        context.reset();
        device.reset();
        CoUninitialize();
    }

    // The activation objects MFTEnum2 finds with these attributes.
    std::vector<IMFActivate*> find(IMFAttributes* attributes, UINT32 flags = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
                                   HRESULT* result = nullptr) {
        const MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, MFVideoFormat_NV12};
        const MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_HEVC};
        IMFActivate** array = nullptr;
        UINT32 count = 0;
        const HRESULT hr = mf.enum2(MFT_CATEGORY_VIDEO_ENCODER, flags, &in, &out, attributes, &array, &count);
        if (result) *result = hr;
        std::vector<IMFActivate*> found(array, array + count);
        CoTaskMemFree(array);
        return found;
    }

    Ref<IMFAttributes> luid_attributes(const void* bytes, UINT32 size) {
        Ref<IMFAttributes> attributes;
        EXPECT_EQ(mf.attributes(attributes.out(), 1), S_OK);
        attributes->SetBlob(MFT_ENUM_ADAPTER_LUID, static_cast<const UINT8*>(bytes), size);
        return attributes;
    }

    void make_type(Ref<IMFMediaType>& type, REFGUID subtype, UINT fps) {
        ASSERT_EQ(mf.media_type(type.out()), S_OK);
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        type->SetGUID(MF_MT_SUBTYPE, subtype);
        MFSetAttributeSize(type.p, MF_MT_FRAME_SIZE, kWidth, kHeight);
        MFSetAttributeRatio(type.p, MF_MT_FRAME_RATE, fps, 1);
        type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    }

    void set_value(REFGUID api, UINT32 value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_UI4;
        v.ulVal = value;
        EXPECT_EQ(codec->SetValue(&api, &v), S_OK);
    }

    // The encoder of the first adapter, unlocked, given the device, its types set.
    void open(UINT fps = 30, bool unlock = true) {
        auto found = find(luid_attributes(&kLuid, sizeof kLuid).p);
        ASSERT_EQ(found.size(), 1u);
        activate.p = found[0];
        ASSERT_EQ(activate->ActivateObject(IID_PPV_ARGS(transform.out())), S_OK);
        Ref<IMFAttributes> attributes;
        ASSERT_EQ(transform->GetAttributes(attributes.out()), S_OK);
        if (!unlock) return;
        attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
        ASSERT_EQ(transform->QueryInterface(IID_PPV_ARGS(codec.out())), S_OK);
        ASSERT_EQ(transform->QueryInterface(IID_PPV_ARGS(events.out())), S_OK);
        UINT token = 0;
        ASSERT_EQ(mf.device_manager(&token, manager.out()), S_OK);
        ASSERT_EQ(manager->ResetDevice(device.p, token), S_OK);
        ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager.p)), S_OK);
        Ref<IMFMediaType> out, in;
        make_type(out, MFVideoFormat_HEVC, fps);
        out->SetUINT32(MF_MT_AVG_BITRATE, 1'000'000);
        ASSERT_EQ(transform->SetOutputType(0, out.p, 0), S_OK);
        make_type(in, MFVideoFormat_NV12, fps);
        ASSERT_EQ(transform->SetInputType(0, in.p, 0), S_OK);
    }

    void start() {
        ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
        ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
        ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    }

    // A tracked sample over a new NV12 texture holding the picture, called back on `counter`.
    void make_sample(Ref<IMFSample>& sample, const Bytes& picture, LONGLONG time, ReleaseCounter* counter = nullptr) {
        D3D11_TEXTURE2D_DESC d{};
        d.Width = kWidth;
        d.Height = kHeight;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = DXGI_FORMAT_NV12;
        d.SampleDesc = {1, 0};
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        Ref<ID3D11Texture2D> texture;
        ASSERT_EQ(device->CreateTexture2D(&d, nullptr, texture.out()), S_OK);
        Ref<IMFMediaBuffer> buffer;
        ASSERT_EQ(mf.surface_buffer(__uuidof(ID3D11Texture2D), texture.p, 0, FALSE, buffer.out()), S_OK);
        BYTE* bytes = nullptr;
        DWORD max_length = 0;
        ASSERT_EQ(buffer->Lock(&bytes, &max_length, nullptr), S_OK);
        ASSERT_EQ(max_length, picture.size());
        std::memcpy(bytes, picture.data(), picture.size());
        buffer->Unlock();
        buffer->SetCurrentLength(max_length);
        Ref<IMFTrackedSample> tracked;
        ASSERT_EQ(mf.tracked_sample(tracked.out()), S_OK);
        if (counter) {
            ASSERT_EQ(tracked->SetAllocator(counter, nullptr), S_OK);
        }
        ASSERT_EQ(tracked->QueryInterface(IID_PPV_ARGS(sample.out())), S_OK);
        sample->AddBuffer(buffer.p);
        sample->SetSampleTime(time);
        sample->SetSampleDuration(333'333);
    }

    // The next event within the time, or MEUnknown with `status` of the failure.
    MediaEventType next_event(std::chrono::milliseconds within = std::chrono::seconds(5), HRESULT* status = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            Ref<IMFMediaEvent> event;
            const HRESULT hr = events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.out());
            if (SUCCEEDED(hr)) {
                MediaEventType type = MEUnknown;
                event->GetType(&type);
                if (status) event->GetStatus(status);
                return type;
            }
            if (hr != MF_E_NO_EVENTS_AVAILABLE || std::chrono::steady_clock::now() > deadline) {
                if (status) *status = hr;
                return MEUnknown;
            }
            std::this_thread::yield();
        }
    }

    struct Picture {
        Bytes bytes;
        LONGLONG time;
        bool clean_point;
    };

    Picture take_output() {
        MFT_OUTPUT_DATA_BUFFER out{};
        DWORD status = 0;
        EXPECT_EQ(transform->ProcessOutput(0, 1, &out, &status), S_OK);
        Picture picture{};
        if (out.pSample == nullptr) return picture;
        out.pSample->GetSampleTime(&picture.time);
        picture.clean_point = MFGetAttributeUINT32(out.pSample, MFSampleExtension_CleanPoint, 0) != 0;
        IMFMediaBuffer* buffer = nullptr;
        out.pSample->ConvertToContiguousBuffer(&buffer);
        BYTE* bytes = nullptr;
        DWORD length = 0;
        buffer->Lock(&bytes, nullptr, &length);
        picture.bytes.assign(bytes, bytes + length);
        buffer->Unlock();
        buffer->Release();
        out.pSample->Release();
        return picture;
    }

    // Feeds the pictures as an asynchronous client does, forcing key frames at
    // the indexes given, then drains; every output in order.
    std::vector<Picture> encode(int count, const std::vector<int>& forced = {}) {
        std::vector<Picture> outputs;
        int given = 0;
        bool drained = false;
        while (!drained) {
            const MediaEventType type = next_event();
            if (type == METransformNeedInput && given < count) {
                if (std::find(forced.begin(), forced.end(), given) != forced.end()) {
                    set_value(CODECAPI_AVEncVideoForceKeyFrame, 1);
                }
                Ref<IMFSample> sample;
                make_sample(sample, nv12_picture(given), 1'000'000 + given * 333'333LL);
                EXPECT_EQ(transform->ProcessInput(0, sample.p, 0), S_OK);
                if (++given == count) {
                    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
                }
            } else if (type == METransformHaveOutput) {
                outputs.push_back(take_output());
            } else if (type == METransformDrainComplete) {
                drained = true;
            } else if (type != METransformNeedInput) {
                ADD_FAILURE() << "event " << type << " while encoding";
                break;
            }
        }
        return outputs;
    }

    static Bytes joined(const std::vector<Picture>& pictures) {
        Bytes stream;
        for (const Picture& p : pictures) stream.insert(stream.end(), p.bytes.begin(), p.bytes.end());
        return stream;
    }

    static std::filesystem::path scratch(const std::string& name) {
        const auto dir = std::filesystem::path(CORVANTINE_BUILD_DIR) / "platform_encoder";
        std::filesystem::create_directories(dir);
        return dir / name;
    }

    static void write(const std::filesystem::path& path, const Bytes& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    // The NAL unit types of the pictures' slices, as ffmpeg's trace_headers reads them.
    static std::vector<int> traced_slice_types(const std::filesystem::path& file) {
        const auto run = run_process({"/bin/sh", "-c",
                                      "/usr/bin/ffmpeg -hide_banner -v trace -i '" + file.string() +
                                          "' -c:v copy -bsf:v trace_headers -f null - 2>&1"});
        std::vector<int> types;
        for (const std::string& line : split_lines(run.output)) {
            if (line.find("[trace_headers @ ") == std::string::npos) continue;
            const auto name = line.find(" nal_unit_type ");
            const auto equals = line.rfind("= ");
            if (name == std::string::npos || equals == std::string::npos) continue;
            const int type = std::stoi(line.substr(equals + 2));
            if (type < 32) types.push_back(type);
        }
        return types;
    }

    // The pictures ffmpeg decodes from the file, as NV12.
    static Bytes decoded_nv12(const std::filesystem::path& file) {
        const auto run = run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-fps_mode", "passthrough",
                                      "-pix_fmt", "nv12", "-f", "rawvideo", "pipe:1"});
        EXPECT_EQ(run.exit_code, 0);
        return Bytes(run.output.begin(), run.output.end());
    }

    Mfplat mf;
    Ref<ID3D11Device> device;
    Ref<ID3D11DeviceContext> context;
    Ref<IMFActivate> activate;
    Ref<IMFTransform> transform;
    Ref<ICodecAPI> codec;
    Ref<IMFMediaEventGenerator> events;
    Ref<IMFDXGIDeviceManager> manager;
};

// MFTEnum2 copies the attribute's blob into a LUID: only LowPart then HighPart finds the adapter.
TEST_F(HevcEncoderTest, EnumerationByAdapterLuid) {
    struct Case {
        const char* label;
        std::function<Ref<IMFAttributes>()> attributes;
        UINT32 flags;
        HRESULT result;
        std::vector<std::wstring> names;
    };
    const UINT64 packed_high_first = (UINT64{static_cast<UINT32>(kLuid.LowPart)} << 32) | UINT32(kLuid.HighPart);
    const UINT64 packed_low_first = (UINT64{static_cast<UINT32>(kLuid.HighPart)} << 32) | kLuid.LowPart;
    const UINT32 flags = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER;
    const std::vector<Case> cases = {
        {"the LUID itself", [&] { return luid_attributes(&kLuid, sizeof kLuid); }, flags, S_OK, {L"Encoder A"}},
        {"the other adapter", [&] { return luid_attributes(&kOtherLuid, sizeof kOtherLuid); }, flags, S_OK, {L"Encoder B"}},
        {"a u64 of low then high", [&] { return luid_attributes(&packed_low_first, 8); }, flags, S_OK, {L"Encoder A"}},
        {"a u64 of high then low", [&] { return luid_attributes(&packed_high_first, 8); }, flags, S_OK, {}},
        {"four bytes", [&] { return luid_attributes(&kLuid, 4); }, flags, E_INVALIDARG, {}},
        {"a number, not a blob",
         [&] {
             Ref<IMFAttributes> a;
             mf.attributes(a.out(), 1);
             a->SetUINT64(MFT_ENUM_ADAPTER_LUID, packed_low_first);
             return a;
         },
         flags, MF_E_INVALIDTYPE, {}},
        {"no attributes", [] { return Ref<IMFAttributes>(); }, flags, S_OK, {L"Encoder A", L"Encoder B"}},
        {"without the hardware flag", [&] { return luid_attributes(&kLuid, sizeof kLuid); }, MFT_ENUM_FLAG_SORTANDFILTER, S_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto attributes = c.attributes();
        HRESULT hr = E_FAIL;
        auto found = find(attributes.p, c.flags, &hr);
        EXPECT_EQ(hr, c.result);
        std::vector<std::wstring> names;
        for (IMFActivate* a : found) {
            WCHAR name[64] = {};
            a->GetString(MFT_FRIENDLY_NAME_Attribute, name, 64, nullptr);
            names.emplace_back(name);
            a->Release();
        }
        EXPECT_EQ(names, c.names);
    }
    // The vendor attribute as the driver registered it, or none.
    auto a = find(luid_attributes(&kLuid, sizeof kLuid).p);
    auto b = find(luid_attributes(&kOtherLuid, sizeof kOtherLuid).p);
    ASSERT_EQ(a.size() + b.size(), 2u);
    WCHAR vendor[16] = {};
    EXPECT_EQ(a[0]->GetString(MFT_ENUM_HARDWARE_VENDOR_ID_Attribute, vendor, 16, nullptr), S_OK);
    EXPECT_EQ(std::wstring(vendor), L"VEN_8086");
    EXPECT_EQ(b[0]->GetString(MFT_ENUM_HARDWARE_VENDOR_ID_Attribute, vendor, 16, nullptr), MF_E_ATTRIBUTENOTFOUND);
    a[0]->Release();
    b[0]->Release();
}

TEST_F(HevcEncoderTest, LockedUntilUnlockedAndOnlyOnItsAdapter) {
    open(30, false);
    Ref<IMFAttributes> attributes;
    ASSERT_EQ(transform->GetAttributes(attributes.out()), S_OK);
    EXPECT_EQ(MFGetAttributeUINT32(attributes.p, MF_TRANSFORM_ASYNC, 0), 1u);
    DWORD inputs = 0, outputs = 0;
    EXPECT_EQ(transform->GetStreamCount(&inputs, &outputs), MF_E_TRANSFORM_ASYNC_LOCKED);
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), MF_E_TRANSFORM_ASYNC_LOCKED);
    attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
    EXPECT_EQ(transform->GetStreamCount(&inputs, &outputs), S_OK);
    // A device of another adapter is refused.
    Ref<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.out())), S_OK);
    Ref<IDXGIAdapter1> adapter;
    ASSERT_EQ(factory->EnumAdapters1(1, adapter.out()), S_OK);
    Ref<ID3D11Device> other;
    ASSERT_EQ(D3D11CreateDevice(adapter.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                nullptr, 0, D3D11_SDK_VERSION, other.out(), nullptr, nullptr),
              S_OK);
    UINT token = 0;
    ASSERT_EQ(mf.device_manager(&token, manager.out()), S_OK);
    ASSERT_EQ(manager->ResetDevice(other.p, token), S_OK);
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager.p)),
              MF_E_UNSUPPORTED_D3D_TYPE);
}

// Input goes in only against a METransformNeedInput; flush ends the requests.
TEST_F(HevcEncoderTest, InputOnlyAgainstRequests) {
    open();
    Ref<IMFSample> sample;
    make_sample(sample, nv12_picture(0), 0);
    EXPECT_EQ(transform->ProcessInput(0, sample.p, 0), MF_E_NOTACCEPTING) << "before the start of the stream";
    start();
    int requests = 0;
    while (next_event(std::chrono::milliseconds(300)) == METransformNeedInput) ++requests;
    ASSERT_GE(requests, 1);
    // Held, the encoder finishes no picture meanwhile, so no new request can
    // come before the extra input, however fast or slow this machine is.
    cp::EncoderFaults hold;
    hold.stall_after_outputs = 0;
    cp::set_encoder_faults(hold);
    for (int i = 0; i < requests; ++i) {
        Ref<IMFSample> s;
        make_sample(s, nv12_picture(i), i * 333'333LL);
        EXPECT_EQ(transform->ProcessInput(0, s.p, 0), S_OK);
    }
    Ref<IMFSample> extra;
    make_sample(extra, nv12_picture(9), 9 * 333'333LL);
    EXPECT_EQ(transform->ProcessInput(0, extra.p, 0), MF_E_NOTACCEPTING) << "beyond the requests made";
    cp::set_encoder_faults({});
    // Each picture comes out and asks for the next.
    int outputs = 0, more = 0;
    while (outputs < requests || more < requests) {
        const MediaEventType type = next_event();
        ASSERT_NE(type, MEUnknown) << outputs << " outputs, " << more << " new requests";
        if (type == METransformHaveOutput) {
            EXPECT_FALSE(take_output().bytes.empty());
            ++outputs;
        } else if (type == METransformNeedInput) {
            ++more;
        }
    }
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
    EXPECT_EQ(transform->ProcessInput(0, extra.p, 0), MF_E_NOTACCEPTING) << "a flush takes the requests back";
    EXPECT_EQ(next_event(std::chrono::milliseconds(200)), MEUnknown) << "no request until the next start";
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    EXPECT_EQ(next_event(), METransformNeedInput);
}

// GOP size and forced key frames as ffmpeg reads the stream: IDR pictures
// (types 19 and 20) exactly where asked; the pictures decode to the input.
TEST_F(HevcEncoderTest, CodecValuesAsFfmpegReadsTheStream) {
    struct Case {
        const char* label;
        UINT32 gop;
        int pictures;
        std::vector<int> forced;
        std::vector<int> idr;
    };
    const std::vector<Case> cases = {
        {"GOP of 6", 6, 14, {}, {0, 6, 12}},
        {"forced key frames", 0, 12, {4, 9}, {0, 4, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        open();
        set_value(CODECAPI_AVLowLatencyMode, 1);
        set_value(CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_CBR);
        set_value(CODECAPI_AVEncCommonMeanBitRate, 2'000'000);
        set_value(CODECAPI_AVEncMPVGOPSize, c.gop);
        set_value(CODECAPI_AVEncMPVDefaultBPictureCount, 0);
        start();
        const auto outputs = encode(c.pictures, c.forced);
        ASSERT_EQ(outputs.size(), static_cast<std::size_t>(c.pictures));
        std::vector<int> clean;
        for (int i = 0; i < c.pictures; ++i) {
            EXPECT_EQ(outputs[i].time, 1'000'000 + i * 333'333LL) << "picture " << i;
            if (outputs[i].clean_point) clean.push_back(i);
        }
        EXPECT_EQ(clean, c.idr) << "clean points";
        const auto file = scratch(std::string("gop_") + std::to_string(c.gop) + ".hevc");
        write(file, joined(outputs));
        const auto types = traced_slice_types(file);
        ASSERT_EQ(types.size(), static_cast<std::size_t>(c.pictures));
        std::vector<int> idr;
        for (int i = 0; i < c.pictures; ++i) {
            if (types[i] == 19 || types[i] == 20) idr.push_back(i);
        }
        EXPECT_EQ(idr, c.idr);
        const Bytes decoded = decoded_nv12(file);
        const std::size_t size = kWidth * kHeight * 3 / 2;
        ASSERT_EQ(decoded.size(), size * c.pictures);
        for (int i = 0; i < c.pictures; ++i) {
            const Bytes want = nv12_picture(i);
            const Bytes got(decoded.begin() + i * size, decoded.begin() + (i + 1) * size);
            EXPECT_GT(psnr(want, got, 0, kWidth * kHeight), 30.0) << "luma of picture " << i;
            EXPECT_GT(psnr(want, got, kWidth * kHeight, size - kWidth * kHeight), 30.0) << "chroma of picture " << i;
        }
        activate->ShutdownObject();
        events.reset();
        codec.reset();
        transform.reset();
        activate.reset();
    }
}

// Without parameter sets in band, the output type's sequence header carries them.
TEST_F(HevcEncoderTest, SequenceHeaderInTheOutputType) {
    cp::EncoderFaults faults;
    faults.headers_in_band = false;
    cp::set_encoder_faults(faults);
    open();
    start();
    const auto outputs = encode(3);
    ASSERT_EQ(outputs.size(), 3u);
    const auto alone = scratch("no_headers.hevc");
    write(alone, joined(outputs));
    for (int type : traced_slice_types(alone)) EXPECT_LT(type, 32);
    const auto without = run_process({"/usr/bin/ffmpeg", "-v", "quiet", "-i", alone.string(), "-pix_fmt", "nv12",
                                      "-f", "rawvideo", "pipe:1"});
    EXPECT_TRUE(without.output.empty()) << "the pictures alone do not decode";
    Ref<IMFMediaType> type;
    ASSERT_EQ(transform->GetOutputCurrentType(0, type.out()), S_OK);
    UINT32 size = 0;
    ASSERT_EQ(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size), S_OK);
    Bytes header(size);
    type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), size, nullptr);
    Bytes stream = header;
    const Bytes pictures = joined(outputs);
    stream.insert(stream.end(), pictures.begin(), pictures.end());
    const auto whole = scratch("with_header.hevc");
    write(whole, stream);
    EXPECT_EQ(decoded_nv12(whole).size(), 3u * kWidth * kHeight * 3 / 2);
}

TEST_F(HevcEncoderTest, StallKeepsTheSamplesAndAsksForNothing) {
    cp::EncoderFaults faults;
    faults.stall_after_outputs = 1;
    cp::set_encoder_faults(faults);
    open();
    start();
    const auto released = ReleaseCounter::make();
    int given = 0, outputs = 0;
    const auto answer = [&](MediaEventType type) {
        if (type == METransformNeedInput) {
            Ref<IMFSample> s;
            make_sample(s, nv12_picture(given), given * 333'333LL, released.p);
            EXPECT_EQ(transform->ProcessInput(0, s.p, 0), S_OK);
            ++given;
        } else if (type == METransformHaveOutput) {
            take_output();
            ++outputs;
        }
    };
    // Feeds while asked until the first picture is out, however long the
    // first encode takes here; after it nothing more is asked for.
    while (outputs == 0) {
        const MediaEventType type = next_event(std::chrono::seconds(60));
        ASSERT_NE(type, MEUnknown) << "no first picture after " << given << " inputs";
        ASSERT_LT(given, 50) << "inputs go on without a picture";
        answer(type);
    }
    // A stalled encoder asks for at most its window again; an endless stream is the stall failing.
    int after = 0;
    for (MediaEventType type; (type = next_event(std::chrono::milliseconds(500))) != MEUnknown;) {
        ASSERT_LT(++after, 20) << "events go on after the stall";
        answer(type);
    }
    EXPECT_EQ(outputs, 1);
    EXPECT_GE(given, 2);
    // Samples come back only once encoded: the stalled ones stay inside.
    EXPECT_LT(released->calls.load(), given);
    cp::set_encoder_faults({});
    while (outputs < given) {
        const MediaEventType type = next_event();
        ASSERT_NE(type, MEUnknown);
        if (type == METransformHaveOutput) {
            take_output();
            ++outputs;
        }
    }
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         released->calls.load() < given && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
    }
    EXPECT_EQ(released->calls.load(), given);
    EXPECT_TRUE(released->other_thread.load()) << "the release callback runs on a Media Foundation thread";
}

TEST_F(HevcEncoderTest, StreamChangeNeedsTheOutputTypeAgain) {
    cp::EncoderFaults faults;
    faults.stream_change_at_output = 1;
    cp::set_encoder_faults(faults);
    open();
    start();
    ASSERT_EQ(next_event(), METransformNeedInput);
    Ref<IMFSample> s;
    make_sample(s, nv12_picture(0), 0);
    ASSERT_EQ(transform->ProcessInput(0, s.p, 0), S_OK);
    MediaEventType type;
    while ((type = next_event()) == METransformNeedInput) {
    }
    ASSERT_EQ(type, METransformHaveOutput);
    MFT_OUTPUT_DATA_BUFFER out{};
    DWORD status = 0;
    EXPECT_EQ(transform->ProcessOutput(0, 1, &out, &status), MF_E_TRANSFORM_STREAM_CHANGE);
    EXPECT_EQ(out.pSample, nullptr);
    EXPECT_EQ(transform->ProcessOutput(0, 1, &out, &status), MF_E_TRANSFORM_TYPE_NOT_SET);
    Ref<IMFMediaType> available;
    ASSERT_EQ(transform->GetOutputAvailableType(0, 0, available.out()), S_OK);
    UINT32 header = 0;
    EXPECT_EQ(available->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &header), S_OK);
    EXPECT_GT(header, 0u);
    ASSERT_EQ(transform->SetOutputType(0, available.p, 0), S_OK);
    while ((type = next_event()) == METransformNeedInput) {
    }
    ASSERT_EQ(type, METransformHaveOutput) << "the held picture is announced again";
    EXPECT_FALSE(take_output().bytes.empty());
}

TEST_F(HevcEncoderTest, ErrorsAsEventsAndResults) {
    cp::EncoderFaults faults;
    faults.error_after_inputs = 1;
    faults.error = static_cast<HRESULT>(0x887A0005u);
    cp::set_encoder_faults(faults);
    open();
    start();
    int given = 0;
    HRESULT status = S_OK;
    for (MediaEventType type; (type = next_event(std::chrono::seconds(5), &status)) != MEError;) {
        ASSERT_NE(type, MEUnknown) << "no error event";
        if (type == METransformNeedInput) {
            Ref<IMFSample> s;
            make_sample(s, nv12_picture(given), given * 333'333LL);
            // A request made before the failure meets the failure.
            const HRESULT hr = transform->ProcessInput(0, s.p, 0);
            ASSERT_TRUE(hr == S_OK || (given > faults.error_after_inputs && hr == faults.error)) << hr;
            ++given;
        } else if (type == METransformHaveOutput) {
            MFT_OUTPUT_DATA_BUFFER out{};
            DWORD flags = 0;
            const HRESULT hr = transform->ProcessOutput(0, 1, &out, &flags);
            ASSERT_TRUE(hr == S_OK || hr == faults.error) << hr;
            if (out.pSample) out.pSample->Release();
        }
    }
    EXPECT_EQ(status, faults.error);
    Ref<IMFSample> s;
    make_sample(s, nv12_picture(0), 0);
    EXPECT_EQ(transform->ProcessInput(0, s.p, 0), faults.error);
}

// A queue that never answers: neither an event queued nor a shutdown wakes GetEvent.
TEST_F(HevcEncoderTest, SilentEventQueue) {
    cp::EncoderFaults faults;
    faults.silent_events = true;
    cp::set_encoder_faults(faults);
    open();
    start();
    std::atomic<bool> returned{false};
    HRESULT result = S_OK;
    IMFMediaEventGenerator* generator = events.p;
    generator->AddRef();
    std::thread waiter([&] {
        IMFMediaEvent* event = nullptr;
        result = generator->GetEvent(0, &event);
        if (event) event->Release();
        returned = true;
    });
    EXPECT_EQ(events->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr), S_OK);
    activate->ShutdownObject();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a time in which nothing must happen
    EXPECT_FALSE(returned.load());
    cp::set_encoder_faults({});
    waiter.join();
    EXPECT_EQ(result, MF_E_SHUTDOWN);
    generator->Release();
}

TEST_F(HevcEncoderTest, DeviceManagerHandles) {
    UINT token = 0;
    ASSERT_EQ(mf.device_manager(&token, manager.out()), S_OK);
    HANDLE handle = nullptr;
    EXPECT_EQ(manager->OpenDeviceHandle(&handle), MF_E_DXGI_DEVICE_NOT_INITIALIZED);
    EXPECT_EQ(manager->ResetDevice(device.p, token + 1), E_INVALIDARG);
    ASSERT_EQ(manager->ResetDevice(device.p, token), S_OK);
    ASSERT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
    HANDLE second = nullptr;
    ASSERT_EQ(manager->OpenDeviceHandle(&second), S_OK);
    ID3D11Device* locked = nullptr;
    ASSERT_EQ(manager->LockDevice(handle, IID_PPV_ARGS(&locked), FALSE), S_OK);
    EXPECT_EQ(locked, device.p);
    locked->Release();
    ID3D11Device* refused = nullptr;
    EXPECT_EQ(manager->LockDevice(second, IID_PPV_ARGS(&refused), FALSE), MF_E_DXGI_VIDEO_DEVICE_LOCKED);
    EXPECT_EQ(manager->UnlockDevice(second, FALSE), E_INVALIDARG);
    EXPECT_EQ(manager->UnlockDevice(handle, FALSE), S_OK);
    // A new device makes the handles stale.
    ASSERT_EQ(manager->ResetDevice(device.p, token), S_OK);
    EXPECT_EQ(manager->TestDevice(second), MF_E_DXGI_NEW_VIDEO_DEVICE);
    EXPECT_EQ(manager->CloseDeviceHandle(second), S_OK);
    EXPECT_EQ(manager->TestDevice(second), E_HANDLE);
    EXPECT_EQ(manager->CloseDeviceHandle(handle), S_OK);
}

// Once the encoder shares the device it uses the immediate context on threads of
// its own: the device must be multithread-protected, and the caller's uses of
// the context must hold the device's lock.
TEST_F(HevcEncoderTest, TheContextOfTheEncodersDeviceIsUsedUnderTheDevicesLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    D3D11_TEXTURE2D_DESC d{};
    d.Width = kWidth;
    d.Height = kHeight;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_NV12;
    d.SampleDesc = {1, 0};
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    Ref<ID3D11Texture2D> from, to;
    ASSERT_EQ(device->CreateTexture2D(&d, nullptr, from.out()), S_OK);
    ASSERT_EQ(device->CreateTexture2D(&d, nullptr, to.out()), S_OK);
    context->CopyResource(to.p, from.p);  // not yet shared: no lock needed
    open();
    Ref<ID3D10Multithread> multithread;
    ASSERT_EQ(device->QueryInterface(IID_PPV_ARGS(multithread.out())), S_OK);
    multithread->SetMultithreadProtected(FALSE);
    multithread->Enter();
    EXPECT_DEATH(context->CopyResource(to.p, from.p),
                 "ID3D11DeviceContext::CopyResource on a device an encoder transform shares, without multithread "
                 "protection");
    multithread->Leave();
    multithread->SetMultithreadProtected(TRUE);
    multithread->Enter();
    context->CopyResource(to.p, from.p);
    multithread->Leave();
    EXPECT_DEATH(context->CopyResource(to.p, from.p),
                 "ID3D11DeviceContext::CopyResource on a device an encoder transform shares, without the device's "
                 "ID3D10Multithread::Enter");
    EXPECT_DEATH(multithread->Leave(), "ID3D10Multithread::Leave on a thread that did not Enter");
}

TEST_F(HevcEncoderTest, TrackedSampleCallsBackOnceOnAnotherThread) {
    const auto released = ReleaseCounter::make();
    Ref<IMFSample> sample;
    make_sample(sample, nv12_picture(0), 0, released.p);
    IMFTrackedSample* tracked = nullptr;
    ASSERT_EQ(sample->QueryInterface(IID_PPV_ARGS(&tracked)), S_OK);
    EXPECT_EQ(tracked->SetAllocator(released.p, nullptr), MF_E_NOTACCEPTING) << "one allocator at a time";
    tracked->Release();
    // The buffer hands out the texture it was made over.
    IMFMediaBuffer* buffer = nullptr;
    ASSERT_EQ(sample->GetBufferByIndex(0, &buffer), S_OK);
    IMFDXGIBuffer* dxgi = nullptr;
    ASSERT_EQ(buffer->QueryInterface(IID_PPV_ARGS(&dxgi)), S_OK);
    ID3D11Texture2D* texture = nullptr;
    ASSERT_EQ(dxgi->GetResource(IID_PPV_ARGS(&texture)), S_OK);
    D3D11_TEXTURE2D_DESC d{};
    texture->GetDesc(&d);
    EXPECT_EQ(d.Format, DXGI_FORMAT_NV12);
    dxgi->Release();
    buffer->Release();
    EXPECT_EQ(released->calls.load(), 0);
    sample.reset();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         released->calls.load() == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
    }
    EXPECT_EQ(released->calls.load(), 1);
    EXPECT_TRUE(released->other_thread.load());
    // The work-queue thread frees the sample after the callback returns: the
    // texture is let go here only once ours is its last reference, so no
    // release runs on that thread while the test ends and the process exits.
    const auto only_ours = [texture] {
        texture->AddRef();
        return texture->Release() == 1;
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !only_ours() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(only_ours());
    texture->Release();
}

// The encoder codes a picture's rows in parallel (wavefront: entropy coding
// synchronised row to row), on threads beside the transform's as a GPU's
// encoder works beside the cores that feed it, and every one of its threads
// keeps to the cores the program may use: a program given two takes no other.
TEST_F(HevcEncoderTest, EncodesRowsInParallelOnTheProgramsCores) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // This thread's cores are the program's for what it starts.
    cpu_set_t given;
    CPU_ZERO(&given);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &given);
        ++taken;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof given, &given), 0);
    struct Restore {
        cpu_set_t set;
        ~Restore() { sched_setaffinity(0, sizeof set, &set); }
    } restore{allowed};
    open();
    start();
    // The first picture out; the encoder stays open (no drain), with its threads.
    for (bool given_one = false;;) {
        const MediaEventType type = next_event(std::chrono::seconds(60));
        ASSERT_NE(type, MEUnknown) << "no picture came out";
        if (type == METransformHaveOutput) break;
        if (type == METransformNeedInput && !given_one) {
            Ref<IMFSample> sample;
            make_sample(sample, nv12_picture(0), 0);
            ASSERT_EQ(transform->ProcessInput(0, sample.p, 0), S_OK);
            given_one = true;
        }
    }
    const auto file = scratch("rows.hevc");
    write(file, take_output().bytes);
    const auto run = run_process({"/bin/sh", "-c",
                                  "/usr/bin/ffmpeg -hide_banner -v trace -i '" + file.string() +
                                      "' -c:v copy -bsf:v trace_headers -f null - 2>&1"});
    std::vector<std::string> sync;
    for (const std::string& line : split_lines(run.output)) {
        if (line.find("[trace_headers @ ") == std::string::npos ||
            line.find(" entropy_coding_sync_enabled_flag ") == std::string::npos) {
            continue;
        }
        sync.push_back(line.substr(line.rfind("= ") + 2));
    }
    // ffmpeg reads the parameter sets once to probe the file and once to copy it.
    ASSERT_FALSE(sync.empty()) << "no picture parameter set";
    for (const std::string& flag : sync) EXPECT_EQ(flag, "1") << "the picture parameter set's wavefront flag";
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "mf-hevc-encoder") continue;
        ++threads;
        cpu_set_t on;
        ASSERT_EQ(sched_getaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof on, &on), 0);
        cpu_set_t outside;
        CPU_XOR(&outside, &on, &given);
        CPU_AND(&outside, &outside, &on);
        EXPECT_EQ(CPU_COUNT(&outside), 0) << "thread " << task.path().filename() << " runs on " << CPU_COUNT(&on)
                                          << " cores, beyond the " << CPU_COUNT(&given) << " given";
    }
    EXPECT_GT(threads, 0);
}

}  // namespace
