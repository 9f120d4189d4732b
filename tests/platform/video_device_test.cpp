// The simulated DXGI / Direct3D 11 device: adapters, failures, resource rules,
// the decode call sequence and the pictures it produces.

#include <d3d11.h>
#include <dxgi.h>

#include <corvantine_platform/video_device.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace cp = corvantine_platform;

namespace {

template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(const Ref&) = delete;
    ~Ref() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

class VideoDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        cp::set_adapters({cp::hevc_adapter(L"First", {0x10, 0}), cp::hevc_adapter(L"Second", {0x20, 1}, 0x1002, 6)});
    }
    // After the members of derived fixtures are gone.
    ~VideoDeviceTest() override { EXPECT_EQ(cp::live_objects(), 0); }

    // A device and its context on the first adapter.
    void make_device(Ref<ID3D11Device>& device, Ref<ID3D11DeviceContext>& context) {
        Ref<IDXGIFactory1> factory;
        ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.out())), S_OK);
        Ref<IDXGIAdapter1> adapter;
        ASSERT_EQ(factory->EnumAdapters1(0, adapter.out()), S_OK);
        ASSERT_EQ(D3D11CreateDevice(adapter.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                    nullptr, 0, D3D11_SDK_VERSION, device.out(), nullptr, context.out()),
                  S_OK);
    }
};

D3D11_TEXTURE2D_DESC nv12(UINT width, UINT height, UINT array, D3D11_USAGE usage) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = width;
    d.Height = height;
    d.MipLevels = 1;
    d.ArraySize = array;
    d.Format = DXGI_FORMAT_NV12;
    d.SampleDesc = {1, 0};
    d.Usage = usage;
    if (usage == D3D11_USAGE_STAGING) {
        d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    } else {
        d.BindFlags = D3D11_BIND_DECODER;
    }
    return d;
}

TEST_F(VideoDeviceTest, FactoryListsTheAdaptersInOrderAndEndsWithNotFound) {
    Ref<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.out())), S_OK);
    const wchar_t* names[] = {L"First", L"Second"};
    for (UINT i = 0; i < 2; ++i) {
        Ref<IDXGIAdapter1> adapter;
        ASSERT_EQ(factory->EnumAdapters1(i, adapter.out()), S_OK);
        DXGI_ADAPTER_DESC1 desc;
        ASSERT_EQ(adapter->GetDesc1(&desc), S_OK);
        EXPECT_EQ(std::wstring(desc.Description), names[i]);
        EXPECT_EQ(desc.AdapterLuid.LowPart, 0x10u * (i + 1));
    }
    IDXGIAdapter1* none = reinterpret_cast<IDXGIAdapter1*>(1);
    EXPECT_EQ(factory->EnumAdapters1(2, &none), DXGI_ERROR_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    EXPECT_GT(cp::live_objects(), 0);
}

TEST_F(VideoDeviceTest, InjectedFailuresSkipAndRepeat) {
    cp::fail_call("IDXGIFactory1::EnumAdapters1", E_OUTOFMEMORY, 2, 1);
    Ref<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.out())), S_OK);
    std::vector<HRESULT> results;
    for (int i = 0; i < 4; ++i) {
        Ref<IDXGIAdapter1> adapter;
        results.push_back(factory->EnumAdapters1(0, adapter.out()));
    }
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY, S_OK}));
    EXPECT_EQ(cp::call_count("IDXGIFactory1::EnumAdapters1"), 4);

    cp::fail_call("CreateDXGIFactory1", DXGI_ERROR_UNSUPPORTED, -1);
    for (int i = 0; i < 3; ++i) {
        Ref<IDXGIFactory1> again;
        EXPECT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(again.out())), DXGI_ERROR_UNSUPPORTED);
        EXPECT_EQ(again.p, nullptr);
    }
}

TEST_F(VideoDeviceTest, DeviceWithoutVideoSupportIsRefused) {
    auto adapter = cp::hevc_adapter(L"Old", {1, 0});
    adapter.video_support = false;
    cp::set_adapters({adapter});
    Ref<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.out())), S_OK);
    Ref<IDXGIAdapter1> a;
    ASSERT_EQ(factory->EnumAdapters1(0, a.out()), S_OK);
    Ref<ID3D11Device> device;
    EXPECT_EQ(D3D11CreateDevice(a.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, 0,
                                D3D11_SDK_VERSION, device.out(), nullptr, nullptr),
              DXGI_ERROR_UNSUPPORTED);
    // With an adapter, the driver type must be unknown.
    EXPECT_EQ(D3D11CreateDevice(a.p, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                device.out(), nullptr, nullptr),
              E_INVALIDARG);
}

TEST_F(VideoDeviceTest, TextureRules) {
    Ref<ID3D11Device> device;
    Ref<ID3D11DeviceContext> context;
    make_device(device, context);
    struct Case {
        const char* what;
        D3D11_TEXTURE2D_DESC desc;
        HRESULT expected;
    };
    auto with = [](D3D11_TEXTURE2D_DESC d, auto change) {
        change(d);
        return d;
    };
    const Case cases[] = {
        {"widest", nv12(16384, 64, 1, D3D11_USAGE_STAGING), S_OK},
        {"tallest", nv12(64, 16384, 1, D3D11_USAGE_STAGING), S_OK},
        {"taller than 16384", nv12(64, 16386, 1, D3D11_USAGE_STAGING), E_INVALIDARG},
        {"wider than 16384", nv12(16386, 64, 1, D3D11_USAGE_DEFAULT), E_INVALIDARG},
        {"odd NV12 width", nv12(63, 64, 1, D3D11_USAGE_DEFAULT), E_INVALIDARG},
        {"decoder array", nv12(1920, 1152, 20, D3D11_USAGE_DEFAULT), S_OK},
        {"staging with bind flags",
         with(nv12(64, 64, 1, D3D11_USAGE_STAGING), [](auto& d) { d.BindFlags = D3D11_BIND_DECODER; }), E_INVALIDARG},
        {"staging without CPU access",
         with(nv12(64, 64, 1, D3D11_USAGE_STAGING), [](auto& d) { d.CPUAccessFlags = 0; }), E_INVALIDARG},
        {"default with CPU access",
         with(nv12(64, 64, 1, D3D11_USAGE_DEFAULT), [](auto& d) { d.CPUAccessFlags = D3D11_CPU_ACCESS_READ; }),
         E_INVALIDARG},
        {"multisampled", with(nv12(64, 64, 1, D3D11_USAGE_DEFAULT), [](auto& d) { d.SampleDesc.Count = 4; }),
         E_INVALIDARG},
    };
    for (const Case& c : cases) {
        Ref<ID3D11Texture2D> texture;
        EXPECT_EQ(device->CreateTexture2D(&c.desc, nullptr, texture.out()), c.expected) << c.what;
        EXPECT_EQ(texture.p != nullptr, c.expected == S_OK) << c.what;
    }
}

TEST_F(VideoDeviceTest, OnlyStagingTexturesMapAndRowsAreWiderThanTheWidth) {
    Ref<ID3D11Device> device;
    Ref<ID3D11DeviceContext> context;
    make_device(device, context);
    const auto array_desc = nv12(1920, 1088, 2, D3D11_USAGE_DEFAULT);
    const auto staging_desc = nv12(1920, 1088, 1, D3D11_USAGE_STAGING);
    Ref<ID3D11Texture2D> array, staging;
    ASSERT_EQ(device->CreateTexture2D(&array_desc, nullptr, array.out()), S_OK);
    ASSERT_EQ(device->CreateTexture2D(&staging_desc, nullptr, staging.out()), S_OK);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(context->Map(array.p, 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
    EXPECT_EQ(context->Map(staging.p, 0, D3D11_MAP_WRITE, 0, &mapped), E_INVALIDARG);
    ASSERT_EQ(context->Map(staging.p, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    EXPECT_GT(mapped.RowPitch, 1920u);
    EXPECT_EQ(mapped.RowPitch % 256, 0u);
    EXPECT_EQ(mapped.DepthPitch, mapped.RowPitch * 1088 * 3 / 2);
    context->Unmap(staging.p, 0);

    cp::set_adapters({[] {
        auto a = cp::hevc_adapter(L"Wide", {1, 0});
        a.extra_row_pitch = 512;
        return a;
    }()});
    Ref<ID3D11Device> wide_device;
    Ref<ID3D11DeviceContext> wide_context;
    make_device(wide_device, wide_context);
    Ref<ID3D11Texture2D> wide;
    ASSERT_EQ(wide_device->CreateTexture2D(&staging_desc, nullptr, wide.out()), S_OK);
    ASSERT_EQ(wide_context->Map(wide.p, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    EXPECT_EQ(mapped.RowPitch, 2048u + 512u);
    wide_context->Unmap(wide.p, 0);
}

TEST_F(VideoDeviceTest, ChildrenKeepTheDeviceAlive) {
    Ref<ID3D11Texture2D> texture;
    {
        Ref<ID3D11Device> device;
        Ref<ID3D11DeviceContext> context;
        make_device(device, context);
        const auto desc = nv12(64, 64, 1, D3D11_USAGE_STAGING);
        ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, texture.out()), S_OK);
    }
    ID3D11Device* device = nullptr;
    texture->GetDevice(&device);
    ASSERT_NE(device, nullptr);
    device->Release();
    EXPECT_EQ(cp::live_objects(), 2);  // the texture and its device
}

TEST_F(VideoDeviceTest, TheImmediateContextComesBackAfterItsLastReleaseWhileTheDeviceLives) {
    Ref<ID3D11Texture2D> texture;
    {
        Ref<ID3D11Device> device;
        Ref<ID3D11DeviceContext> context;
        make_device(device, context);
        const auto desc = nv12(64, 64, 1, D3D11_USAGE_STAGING);
        ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, texture.out()), S_OK);
    }
    Ref<ID3D11Device> device;
    texture->GetDevice(device.out());
    Ref<ID3D11DeviceContext> context;
    device->GetImmediateContext(context.out());
    ASSERT_NE(context.p, nullptr);
    EXPECT_EQ(cp::live_objects(), 3);  // the texture, its device and the context
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(context->Map(texture.p, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    context->Unmap(texture.p, 0);
}

// One HEVC picture: 232 bytes of DXVA_PicParams_HEVC at the documented offsets.
struct Picture {
    std::vector<std::uint8_t> params = std::vector<std::uint8_t>(232, 0);
    std::vector<std::vector<std::uint8_t>> slices;

    Picture(UINT slot, INT poc, UINT status, UINT width, UINT height) {
        const USHORT w = static_cast<USHORT>(width / 8), h = static_cast<USHORT>(height / 8);
        std::memcpy(&params[0], &w, 2);
        std::memcpy(&params[2], &h, 2);
        params[6] = static_cast<std::uint8_t>(slot);
        params[8] = 0;  // 8-pixel minimum coding blocks
        std::memcpy(&params[120], &poc, 4);
        std::memset(&params[124], 0xFF, 15);
        std::memset(&params[200], 0xFF, 24);
        std::memcpy(&params[228], &status, 4);
        slices.push_back({0x26, 0x01, static_cast<std::uint8_t>(poc), 0xAF, 0x80});
    }
    void reference(int index, UINT slot, INT poc, bool before) {
        params[124 + index] = static_cast<std::uint8_t>(slot);
        std::memcpy(&params[140 + 4 * index], &poc, 4);
        std::uint8_t* list = &params[before ? 200 : 208];
        int i = 0;
        while (list[i] != 0xFF) ++i;
        list[i] = static_cast<std::uint8_t>(index);
    }
};

class DecodeTest : public VideoDeviceTest {
protected:
    static constexpr UINT kWidth = 256, kHeight = 128;

    void SetUp() override {
        VideoDeviceTest::SetUp();
        make_device(device, context);
        ASSERT_EQ(device->QueryInterface(IID_PPV_ARGS(video.out())), S_OK);
        ASSERT_EQ(context->QueryInterface(IID_PPV_ARGS(video_context.out())), S_OK);
        D3D11_VIDEO_DECODER_DESC desc{cp::kHevcMainProfile, kWidth, kHeight, DXGI_FORMAT_NV12};
        D3D11_VIDEO_DECODER_CONFIG config{};
        ASSERT_EQ(video->GetVideoDecoderConfig(&desc, 0, &config), S_OK);
        ASSERT_EQ(video->CreateVideoDecoder(&desc, &config, decoder.out()), S_OK);
        const auto array_desc = nv12(kWidth, kHeight, 4, D3D11_USAGE_DEFAULT);
        ASSERT_EQ(device->CreateTexture2D(&array_desc, nullptr, array.out()), S_OK);
        const auto staging_desc = nv12(kWidth, kHeight, 1, D3D11_USAGE_STAGING);
        ASSERT_EQ(device->CreateTexture2D(&staging_desc, nullptr, staging.out()), S_OK);
        for (UINT k = 0; k < 4; ++k) {
            D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC view_desc{};
            view_desc.DecodeProfile = cp::kHevcMainProfile;
            view_desc.ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
            view_desc.Texture2D.ArraySlice = k;
            ASSERT_EQ(video->CreateVideoDecoderOutputView(array.p, &view_desc, views[k].out()), S_OK);
        }
    }

    void fill(D3D11_VIDEO_DECODER_BUFFER_TYPE type, const std::vector<std::uint8_t>& bytes) {
        UINT size = 0;
        void* buffer = nullptr;
        ASSERT_EQ(video_context->GetDecoderBuffer(decoder.p, type, &size, &buffer), S_OK);
        ASSERT_GE(size, bytes.size());
        std::memcpy(buffer, bytes.data(), bytes.size());
        ASSERT_EQ(video_context->ReleaseDecoderBuffer(decoder.p, type), S_OK);
    }

    HRESULT decode(UINT slot, const Picture& picture, bool start_codes = true) {
        HRESULT hr = video_context->DecoderBeginFrame(decoder.p, views[slot].p, 0, nullptr);
        if (FAILED(hr)) return hr;
        std::vector<std::uint8_t> bits, control;
        for (const auto& s : picture.slices) {
            const UINT at = static_cast<UINT>(bits.size()), size = static_cast<UINT>(s.size() + 3);
            bits.insert(bits.end(), {0, 0, static_cast<std::uint8_t>(start_codes ? 1 : 3)});
            bits.insert(bits.end(), s.begin(), s.end());
            control.resize(control.size() + 10, 0);
            std::memcpy(&control[control.size() - 10], &at, 4);
            std::memcpy(&control[control.size() - 6], &size, 4);
        }
        bits.resize((bits.size() + 127) / 128 * 128, 0);
        fill(D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS, picture.params);
        fill(D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, bits);
        fill(D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL, control);
        D3D11_VIDEO_DECODER_BUFFER_DESC descs[3] = {};
        descs[0].BufferType = D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS;
        descs[0].DataSize = 232;
        descs[1].BufferType = D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL;
        descs[1].DataSize = static_cast<UINT>(control.size());
        descs[2].BufferType = D3D11_VIDEO_DECODER_BUFFER_BITSTREAM;
        descs[2].DataSize = static_cast<UINT>(bits.size());
        hr = video_context->SubmitDecoderBuffers(decoder.p, 3, descs);
        const HRESULT end = video_context->DecoderEndFrame(decoder.p);
        return FAILED(hr) ? hr : end;
    }

    std::optional<cp::BarCode> read_slot(UINT slot, std::vector<std::uint8_t>* uv_row = nullptr) {
        context->CopySubresourceRegion(staging.p, 0, 0, 0, 0, array.p, slot, nullptr);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (context->Map(staging.p, 0, D3D11_MAP_READ, 0, &mapped) != S_OK) return std::nullopt;
        const auto* y = static_cast<const std::uint8_t*>(mapped.pData);
        auto code = cp::read_bar_code(y, mapped.RowPitch, kWidth);
        if (code && uv_row) {
            const std::uint8_t* uv = y + std::size_t{mapped.RowPitch} * kHeight;
            uv_row->assign(uv + mapped.RowPitch * 5, uv + mapped.RowPitch * 5 + kWidth);
            // Below the bar, the luma pattern.
            for (UINT x = 0; x < kWidth; x += 17) EXPECT_EQ(y[100 * mapped.RowPitch + x], cp::expected_luma(*code, x, 100));
        }
        context->Unmap(staging.p, 0);
        return code;
    }

    Ref<ID3D11Device> device;
    Ref<ID3D11DeviceContext> context;
    Ref<ID3D11VideoDevice> video;
    Ref<ID3D11VideoContext> video_context;
    Ref<ID3D11VideoDecoder> decoder;
    Ref<ID3D11Texture2D> array, staging;
    Ref<ID3D11VideoDecoderOutputView> views[4];
};

TEST_F(DecodeTest, DecodedPicturesCarryTheirBarCodeAndReferences) {
    Picture first(0, 0, 1, kWidth, kHeight);
    ASSERT_EQ(decode(0, first), S_OK);
    Picture second(1, 4, 2, kWidth, kHeight);
    second.reference(0, 0, 0, true);
    ASSERT_EQ(decode(1, second), S_OK);
    Picture third(2, 2, 3, kWidth, kHeight);
    third.reference(0, 0, 0, true);
    third.reference(1, 1, 4, false);
    ASSERT_EQ(decode(2, third), S_OK);

    const auto pictures = cp::decoded_pictures();
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(pictures[2].poc, 2);
    EXPECT_EQ(pictures[2].status_number, 3u);
    ASSERT_EQ(pictures[2].references.size(), 2u);
    EXPECT_EQ(pictures[2].references[1].slot, 1u);
    EXPECT_EQ(pictures[2].references[1].poc, 4);
    EXPECT_EQ(pictures[2].before_pocs, std::vector<INT>{0});
    EXPECT_EQ(pictures[2].after_pocs, std::vector<INT>{4});

    for (UINT slot = 0; slot < 3; ++slot) {
        std::vector<std::uint8_t> uv;
        const auto code = read_slot(slot, &uv);
        ASSERT_TRUE(code) << slot;
        const Picture& p = slot == 0 ? first : slot == 1 ? second : third;
        const std::vector<std::span<const std::uint8_t>> units = {p.slices[0]};
        EXPECT_EQ(*code, (cp::BarCode{pictures[slot].poc, slot + 1, cp::slice_hash(units)}));
        EXPECT_EQ(uv[6], cp::expected_chroma(*code, 3, 5, false));
        EXPECT_EQ(uv[7], cp::expected_chroma(*code, 3, 5, true));
    }
    EXPECT_FALSE(read_slot(3));  // never decoded
}

TEST_F(DecodeTest, BusyAndFailedCallsDecodeNothing) {
    cp::fail_call("ID3D11VideoContext::DecoderBeginFrame", E_PENDING);
    EXPECT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight)), E_PENDING);
    cp::fail_call("ID3D11VideoContext::SubmitDecoderBuffers", E_FAIL);
    EXPECT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight)), E_FAIL);
    EXPECT_TRUE(cp::decoded_pictures().empty());
    EXPECT_FALSE(read_slot(0));
    EXPECT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight)), S_OK);
    EXPECT_EQ(cp::decoded_pictures().size(), 1u);
}

using DecodeDeathTest = DecodeTest;

TEST_F(DecodeDeathTest, MisusedSequencesStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UINT size;
    void* buffer;
    EXPECT_DEATH(video_context->GetDecoderBuffer(decoder.p, D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, &size, &buffer),
                 "outside DecoderBeginFrame");
    EXPECT_DEATH(video_context->DecoderEndFrame(decoder.p), "without DecoderBeginFrame");
    EXPECT_DEATH(
        {
            Picture p(1, 8, 1, kWidth, kHeight);
            p.reference(0, 0, 0, true);
            (void)decode(1, p);
        },
        "holds no decoded picture");
    EXPECT_DEATH(
        {
            Picture p(1, 8, 1, kWidth, kHeight);
            (void)decode(0, p);
        },
        "name surface 1 but the frame decodes into array slice 0");
    EXPECT_DEATH((void)decode(0, Picture(0, 8, 1, kWidth, kHeight), false), "start code 00 00 01");
    EXPECT_DEATH(
        {
            (void)video_context->DecoderBeginFrame(decoder.p, views[0].p, 0, nullptr);
            (void)video_context->GetDecoderBuffer(decoder.p, D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, &size, &buffer);
            (void)video_context->DecoderEndFrame(decoder.p);
        },
        "still held");
    EXPECT_DEATH(
        {
            std::thread other([&] { (void)video_context->DecoderBeginFrame(decoder.p, views[0].p, 0, nullptr); });
            other.join();
        },
        "thread other than the one that created the device");
}

}  // namespace
