// The simulated DXGI / Direct3D 11 device: adapters, failures, resource rules,
// the decode call sequence and the pictures it produces.

#include <d3d11.h>
#include <dxgi.h>

#include <corvantine_platform/video_device.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "shared_texture_support.h"
#include "support/platform_calls.h"

namespace cp = corvantine_platform;
using corvantine::test::fail_device_call;
using corvantine::test::device_call_count;
using shared_texture_test::Ref;

namespace {

// Every test in this file starts from the same two simulated adapters. The destructor checks that
// nothing the test made is still alive, so every Ref a test holds must be released by then.
class VideoDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first number of each pair becomes the adapter's LUID LowPart: 0x10 here and 0x20 for
        // the second, as the enumeration test checks. set_adapters replaces the whole list, and
        // later tests rely on that to install a single adapter.
        cp::set_adapters({cp::hevc_adapter(L"First", {0x10, 0}), cp::hevc_adapter(L"Second", {0x20, 1}, 0x1002, 6)});
    }
    // After the members of derived fixtures are gone.
    ~VideoDeviceTest() override { EXPECT_EQ(cp::live_objects(), 0); }

    // A device and its context on the first adapter.
    void make_device(Ref<ID3D11Device>& device, Ref<ID3D11DeviceContext>& context) {
        // ASSERT_* in a void helper returns only from the helper, so if a step fails, `device` and
        // `context` stay empty and the caller carries on.
        Ref<IDXGIFactory1> factory;
        ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.out())), S_OK);
        Ref<IDXGIAdapter1> adapter;
        ASSERT_EQ(factory->EnumAdapters1(0, adapter.out()), S_OK);
        // A real adapter is passed, so the driver type has to be D3D_DRIVER_TYPE_UNKNOWN; the
        // refusal test shows that HARDWARE gives E_INVALIDARG. Video support is requested because
        // the decode fixture queries ID3D11VideoDevice from this device.
        ASSERT_EQ(D3D11CreateDevice(adapter.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                    nullptr, 0, D3D11_SDK_VERSION, device.out(), nullptr, context.out()),
                  S_OK);
    }
};

// Builds a one-mip, single-sample NV12 description with `array` slices. Staging textures get CPU
// read access and no bind flags. Every other usage gets the decoder bind flag and no CPU access.
// TextureRules shows that these are the two combinations the device accepts.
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

// Adapters come back in the order set_adapters gave them; with two adapters, index 2 is past the
// end.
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
    // A non-null sentinel, so the check below proves that the failing call writes nullptr out
    // instead of leaving the pointer as it was.
    IDXGIAdapter1* none = reinterpret_cast<IDXGIAdapter1*>(1);
    EXPECT_EQ(factory->EnumAdapters1(2, &none), DXGI_ERROR_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    // `factory` is still held here, so the live count is above zero; it returns to zero when the
    // test's Refs go out of scope, before the fixture destructor checks it.
    EXPECT_GT(cp::live_objects(), 0);
}

// With these arguments the first call passes and the next two fail, as the expected results S_OK,
// E_OUTOFMEMORY, E_OUTOFMEMORY, S_OK show. Failed calls are counted too, hence a count of 4.
TEST_F(VideoDeviceTest, InjectedFailuresSkipAndRepeat) {
    fail_device_call("IDXGIFactory1::EnumAdapters1", E_OUTOFMEMORY, 2, 1);
    Ref<IDXGIFactory1> factory;
    ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.out())), S_OK);
    std::vector<HRESULT> results;
    for (int i = 0; i < 4; ++i) {
        Ref<IDXGIAdapter1> adapter;
        results.push_back(factory->EnumAdapters1(0, adapter.out()));
    }
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY, S_OK}));
    EXPECT_EQ(device_call_count("IDXGIFactory1::EnumAdapters1"), 4);

    // With -1, every call in the loop fails and no factory is written out.
    fail_device_call("CreateDXGIFactory1", DXGI_ERROR_UNSUPPORTED, -1);
    for (int i = 0; i < 3; ++i) {
        Ref<IDXGIFactory1> again;
        EXPECT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(again.out())), DXGI_ERROR_UNSUPPORTED);
        EXPECT_EQ(again.p, nullptr);
    }
}

// An adapter with video_support false refuses a device that asks for
// D3D11_CREATE_DEVICE_VIDEO_SUPPORT.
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

// A table of descriptions, each with the HRESULT that CreateTexture2D must return. 16384 is
// accepted in either direction. 16386 is even, so that case fails on size alone, while 63 fails
// only for its odd NV12 width.
TEST_F(VideoDeviceTest, TextureRules) {
    Ref<ID3D11Device> device;
    Ref<ID3D11DeviceContext> context;
    make_device(device, context);
    struct Case {
        const char* what;
        D3D11_TEXTURE2D_DESC desc;
        HRESULT expected;
    };
    // Copies the base description, applies one change to the copy and returns it, so each failing
    // case differs from a valid nv12 description in exactly one field.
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
        // A texture is written out exactly when the call succeeds; on failure the out pointer
        // stays null.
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
    // The default-usage array has no CPU access, so mapping it fails. A staging texture made for
    // reading also refuses a write map.
    EXPECT_EQ(context->Map(array.p, 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
    EXPECT_EQ(context->Map(staging.p, 0, D3D11_MAP_WRITE, 0, &mapped), E_INVALIDARG);
    ASSERT_EQ(context->Map(staging.p, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    // A pitch above 1920 that is a multiple of 256 is at least 2048. Rows are padded, so readers
    // must step by RowPitch, as read_slot does, and not by the width.
    EXPECT_GT(mapped.RowPitch, 1920u);
    EXPECT_EQ(mapped.RowPitch % 256, 0u);
    // NV12 holds 1088 luma rows followed by 544 rows of interleaved chroma, 1632 rows in all, each
    // RowPitch bytes wide.
    EXPECT_EQ(mapped.DepthPitch, mapped.RowPitch * 1088 * 3 / 2);
    context->Unmap(staging.p, 0);

    // Replaces the list with a single adapter, so make_device below picks it up. Its
    // extra_row_pitch is added to the aligned pitch: 1920 rounds up to 2048, and 512 more gives
    // the 2560 checked below.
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

// The device and context Refs end with the inner scope, yet the texture's GetDevice still returns
// the device.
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
    // GetDevice adds a reference, hence the Release below; what remains alive is the texture and
    // the device it holds, but no context.
    texture->GetDevice(&device);
    ASSERT_NE(device, nullptr);
    device->Release();
    EXPECT_EQ(cp::live_objects(), 2);  // the texture and its device
}

// The context is released with the inner scope while the texture keeps the device alive.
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
    // GetImmediateContext on the surviving device hands a context back. It counts as a live object
    // again and can map the staging texture.
    device->GetImmediateContext(context.out());
    ASSERT_NE(context.p, nullptr);
    EXPECT_EQ(cp::live_objects(), 3);  // the texture, its device and the context
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(context->Map(texture.p, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    context->Unmap(texture.p, 0);
}

// Bits most significant first, with the Exp-Golomb codes of HEVC headers.
struct Bits {
    // The encoded output; the last byte is the one being filled.
    std::vector<std::uint8_t> bytes;
    // The number of bits already written into the last byte. Starting at 8 makes the first bit
    // push a new byte, so an empty Bits has no bytes.
    int used = 8;
    void bit(bool b) {
        if (used == 8) {
            bytes.push_back(0);
            used = 0;
        }
        // Sets bit `used` counted from the top: the first bit of a byte is 0x80 and the eighth is
        // 0x01.
        if (b) bytes.back() |= static_cast<std::uint8_t>(0x80 >> used);
        ++used;
    }
    // Writes the low n bits of v, highest first: u(4, 11) writes 1011. With n of 0 it writes
    // nothing, which ue relies on when coding 0.
    void u(unsigned n, std::uint32_t v) {
        while (n-- > 0) bit((v >> n) & 1);
    }
    // Exp-Golomb code: n is the index of the top set bit of v+1, written as n zeros followed by
    // the n+1 bits of v+1. So ue(0) is "1", and ue(3) has x = 4 and n = 2, giving "00" then "100",
    // five bits.
    void ue(std::uint32_t v) {
        const std::uint32_t x = v + 1;
        unsigned n = 0;
        while ((x >> n) > 1) ++n;
        u(n, 0);
        u(n + 1, x);
    }
    // Maps a positive v to 2v-1 and any other v to -2v. So se(0) is ue(0), se(1) is ue(1) and
    // se(-1) is ue(2).
    void se(int v) { ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * v)); }
    // Writes the stop bit 1, then zeros up to the end of the byte; on an already aligned buffer it
    // adds a whole byte 0x80.
    void align() {
        bit(true);
        while (used != 8) bit(false);
    }
};

// One intra-coded HEVC picture of 8-pixel coding blocks in 16-pixel coding tree
// blocks, its parameters as a decoder hands them over and its slices as whole NAL
// units with real headers: IDR_W_RADL for the first picture of a stream, else
// TRAIL_R with a 4-bit POC lsb and its references coded in its header, which the
// device rewrites.
struct Picture {
    // One entry of the short-term reference set: its POC minus this picture's POC, and whether
    // this picture uses it.
    struct Entry {
        int delta;
        bool used;
    };
    // Copied byte for byte into the decoder's picture-parameters buffer.
    DXVA_PicParams_HEVC params{};
    // Each slice is a NAL unit with its two-byte header and no start code; decode adds the start
    // codes.
    std::vector<std::vector<std::uint8_t>> slices;

    // `slot` goes into CurrPic and must name the array slice the picture is decoded into. `status`
    // becomes StatusReportFeedbackNumber, and `idr` picks NAL type 19 over type 1.
    Picture(UINT slot, INT poc, UINT status, UINT width, UINT height, bool idr = false)
        : type_(idr ? 19u : 1u), poc_(poc) {
        // Sizes are counted in 8-pixel minimum coding blocks: 256 x 128 gives 32 x 16. With a log2
        // difference of 1 below, coding tree blocks are 16 pixels, a 16 x 8 grid of 128 blocks.
        params.PicWidthInMinCbsY = static_cast<USHORT>(width / 8);
        params.PicHeightInMinCbsY = static_cast<USHORT>(height / 8);
        params.chroma_format_idc = 1;
        params.CurrPic.Index7Bits = static_cast<UCHAR>(slot);
        params.sps_max_dec_pic_buffering_minus1 = 3;
        params.log2_diff_max_min_luma_coding_block_size = 1;
        params.log2_diff_max_min_transform_block_size = 2;
        params.max_transform_hierarchy_depth_inter = 1;
        params.max_transform_hierarchy_depth_intra = 1;
        params.IrapPicFlag = idr;
        params.IdrPicFlag = idr;
        params.IntraPicFlag = 1;
        params.CurrPicOrderCntVal = poc;
        // 0xFF marks every list entry as unused; reference() takes the first entry still at 0xFF.
        std::memset(params.RefPicList, 0xFF, sizeof params.RefPicList);
        std::memset(params.RefPicSetStCurrBefore, 0xFF, sizeof params.RefPicSetStCurrBefore);
        std::memset(params.RefPicSetStCurrAfter, 0xFF, sizeof params.RefPicSetStCurrAfter);
        std::memset(params.RefPicSetLtCurr, 0xFF, sizeof params.RefPicSetLtCurr);
        params.StatusReportFeedbackNumber = status;
        // Builds the default single slice at address 0 from the fields set above.
        rebuild();
    }
    // A slice of a picture of NAL unit type `type`, beginning at coding tree
    // block `address` of a 16 x 8 grid, with the reference set `set` (negatives
    // nearest first, then positives) or the one `code_set` writes; `set_bits`
    // gets the bits the set takes.
    static std::vector<std::uint8_t> slice(unsigned type, INT poc, bool first, unsigned address,
                                           const std::vector<Entry>& set = {}, unsigned* set_bits = nullptr,
                                           const std::function<void(Bits&)>& code_set = nullptr) {
        // 19 and 20 are the IDR NAL types, whose slice headers carry neither a POC lsb nor a
        // reference set.
        const bool idr = type == 19 || type == 20;
        Bits b;
        b.bit(first);
        // In HEVC the IRAP types 16 to 23 carry this flag, so the CRA type 21 gets it as well as
        // IDR.
        if (type >= 16) b.bit(false);  // no_output_of_prior_pics_flag
        b.ue(0);                       // slice_pic_parameter_set_id
        // slice_segment_address takes 7 bits, enough for 128 blocks. The first slice has no
        // address and starts at 0. Address 64 starts the fifth row of 16.
        if (!first) b.u(7, address);
        b.ue(2);  // I slice
        if (!idr) {
            // The 4-bit slice_pic_order_cnt_lsb: POC 18 is written as 2 and POC 16 as 0.
            b.u(4, static_cast<std::uint32_t>(poc) & 15);
            b.bit(false);  // the reference set is coded here
            // The bit position where the set starts: whole bytes times 8, less the bits still free
            // in the last byte. For example, 3 bytes with `used` at 5 give 24 - 3 = 21.
            const std::size_t from = b.bytes.size() * 8 - (8 - b.used);
            unsigned negatives = 0;
            // Negatives come first because reference() sorts the set. The count is taken even when
            // code_set writes the set, and is then unused.
            for (const Entry& e : set) negatives += e.delta < 0;
            if (code_set) {
                code_set(b);
            } else {
                // num_negative_pics, then num_positive_pics.
                b.ue(negatives);
                b.ue(static_cast<std::uint32_t>(set.size() - negatives));
                // Each delta is coded as its distance from the previous entry, minus 1. At POC 2
                // with set {-2, +2}, this writes ue(1) and the used bit; then `previous` resets to
                // 0 at the first positive, and it writes ue(1) and the used bit again.
                int previous = 0;
                for (const Entry& e : set) {
                    if (e.delta > 0 && previous < 0) previous = 0;
                    b.ue(static_cast<std::uint32_t>(std::abs(e.delta - previous) - 1));
                    b.bit(e.used);
                    previous = e.delta;
                }
            }
            // The bits the set took since `from`; rebuild copies this count into
            // wNumBitsForShortTermRPSInSlice. An empty set takes 2 bits, ue(0) twice, which is the
            // count the refusal test names.
            if (set_bits != nullptr) *set_bits = static_cast<unsigned>(b.bytes.size() * 8 - (8 - b.used) - from);
        }
        b.se(0);  // slice_qp_delta
        // Ends the header with the stop bit, so the slice data starts on a byte boundary.
        b.align();
        // Slice data: any bytes without 00 00 0x.
        for (int i = 0; i < 40; ++i) b.u(8, static_cast<std::uint32_t>(0x35 + 7 * i) | 1);
        // The two bytes of the NAL unit header go in front.
        b.bytes.insert(b.bytes.begin(), 2, 0x01);
        // The NAL type goes in bits 6 to 1 of the first byte, with the forbidden bit and the top
        // layer bit at 0: type 1 gives 0x02 and type 19 gives 0x26. The second byte stays 0x01,
        // meaning layer 0 and temporal_id_plus1 1.
        b.bytes[0] = static_cast<std::uint8_t>(type << 1);
        return b.bytes;
    }
    // A reference in RefPicList entry `index`, used by the picture.
    void reference(int index, UINT slot, INT poc, bool before) {
        // The slot is the surface holding the reference. The refusal tests show the device
        // checking the slot, the POC and the contents of that surface against each other.
        params.RefPicList[index].bPicEntry = static_cast<UCHAR>(slot);  // AssociatedFlag 0: short-term
        params.PicOrderCntValList[index] = poc;
        // `before` picks StCurrBefore for earlier pictures and StCurrAfter for later ones; the
        // list stores the RefPicList index, not the slot.
        UCHAR* list = before ? params.RefPicSetStCurrBefore : params.RefPicSetStCurrAfter;
        // Scans to the first entry still at 0xFF from the constructor.
        int i = 0;
        while (list[i] != 0xFF) ++i;
        list[i] = static_cast<UCHAR>(index);
        // The delta as it goes into the header: a reference at POC 0 seen from POC 4 is -4.
        set_.push_back({poc - poc_, true});
        // Puts the negatives first, each group ordered by distance, so -4, +2, -2 becomes -2, -4,
        // +2, the order the header coding above needs.
        std::stable_sort(set_.begin(), set_.end(), [](const Entry& a, const Entry& b) {
            if ((a.delta < 0) != (b.delta < 0)) return a.delta < 0;
            return std::abs(a.delta) < std::abs(b.delta);
        });
        // The slices are rebuilt so their headers and the bit count carry the new set.
        rebuild();
    }
    // The picture as a CRA picture, a random access picture with a reference set.
    void make_cra() {
        // Type 21 with IrapPicFlag set. IdrPicFlag stays 0, so the header still codes a POC lsb
        // and a reference set, and the bit count stays nonzero.
        type_ = 21;
        params.IrapPicFlag = 1;
        rebuild();
    }
    // The reference set coded by `code`, as it takes `bits` bits.
    void code_set(std::function<void(Bits&)> code) {
        // From now on the set's bits come only from `code`. RefPicList and the before/after lists
        // keep whatever reference() put there.
        code_set_ = std::move(code);
        rebuild();
    }
    // One more slice, from coding tree block `address`.
    void add_slice(unsigned address) {
        // Adds one slice per address. Only address 0 becomes the first slice segment, so pass a
        // nonzero address here.
        addresses_.push_back(address);
        rebuild();
    }

private:
    // Rebuilds every slice from all the fields, so the methods above may be called in any order.
    // Direct edits to `slices` or to wNumBitsForShortTermRPSInSlice are overwritten by the next
    // rebuild.
    void rebuild() {
        slices.clear();
        unsigned bits = 0;
        for (unsigned address : addresses_) {
            slices.push_back(slice(type_, poc_, address == 0, address, set_, &bits, code_set_));
        }
        // An IDR header has no set, hence 0. Otherwise the count comes from the last slice built,
        // and every slice of a picture codes the same set.
        params.wNumBitsForShortTermRPSInSlice = static_cast<USHORT>(type_ == 19 ? 0 : bits);
    }

    unsigned type_;
    INT poc_;
    // One slice starting at block 0 until add_slice adds more.
    std::vector<unsigned> addresses_{0};
    std::vector<Entry> set_;
    std::function<void(Bits&)> code_set_;
};

// How decode lays a picture out in the bitstream buffer; the defaults give a well-formed
// submission.
struct Submission {
    // When false, each start code is written as 00 00 03.
    bool start_codes = true;
    std::size_t uncovered = 0;  // bitstream bytes after the last slice control entry
    std::vector<std::uint8_t> extra_unit;  // appended to the first slice, as a second NAL unit
};

// Adds a video device, an HEVC decoder with ConfigBitstreamRaw 1, and a four-slice NV12 decoder
// array with one output view per slice. In the helpers, `slot` is both the array slice decoded
// into and the surface index used in CurrPic and RefPicList.
class DecodeTest : public VideoDeviceTest {
protected:
    // The decoder, the array and the staging copy all share this size; a picture of another coded
    // size stops the process.
    static constexpr UINT kWidth = 256, kHeight = 128;

    // The base SetUp runs first because the adapters must be in place before make_device.
    void SetUp() override {
        VideoDeviceTest::SetUp();
        make_device(device, context);
        ASSERT_EQ(device->QueryInterface(IID_PPV_ARGS(video.out())), S_OK);
        ASSERT_EQ(context->QueryInterface(IID_PPV_ARGS(video_context.out())), S_OK);
        make_decoder(decoder, 1);
        const auto array_desc = nv12(kWidth, kHeight, 4, D3D11_USAGE_DEFAULT);
        ASSERT_EQ(device->CreateTexture2D(&array_desc, nullptr, array.out()), S_OK);
        const auto staging_desc = nv12(kWidth, kHeight, 1, D3D11_USAGE_STAGING);
        ASSERT_EQ(device->CreateTexture2D(&staging_desc, nullptr, staging.out()), S_OK);
        // View k decodes into array slice k, so decode(slot, ...) writes array slice `slot`.
        for (UINT k = 0; k < 4; ++k) {
            D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC view_desc{};
            view_desc.DecodeProfile = cp::kHevcMainProfile;
            view_desc.ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
            view_desc.Texture2D.ArraySlice = k;
            ASSERT_EQ(video->CreateVideoDecoderOutputView(array.p, &view_desc, views[k].out()), S_OK);
        }
    }

    // A decoder of the configuration with that ConfigBitstreamRaw, in the clear or encrypted.
    void make_decoder(Ref<ID3D11VideoDecoder>& made, UINT raw, bool encrypted = false) {
        D3D11_VIDEO_DECODER_DESC desc{cp::kHevcMainProfile, kWidth, kHeight, DXGI_FORMAT_NV12};
        // Takes the first configuration whose ConfigBitstreamRaw matches and whose encryption GUID
        // equals kNoEncryption exactly when `encrypted` is false.
        UINT count = 0;
        ASSERT_EQ(video->GetVideoDecoderConfigCount(&desc, &count), S_OK);
        for (UINT i = 0; i < count; ++i) {
            D3D11_VIDEO_DECODER_CONFIG config{};
            ASSERT_EQ(video->GetVideoDecoderConfig(&desc, i, &config), S_OK);
            if (config.ConfigBitstreamRaw != raw ||
                IsEqualGUID(config.guidConfigBitstreamEncryption, cp::kNoEncryption) == encrypted) {
                continue;
            }
            ASSERT_EQ(video->CreateVideoDecoder(&desc, &config, made.out()), S_OK);
            return;
        }
        // Reached only when no configuration matched.
        FAIL() << "no configuration with ConfigBitstreamRaw " << raw;
    }

    // Copies `length` bytes into the decoder's buffer of that type and releases the buffer. A
    // failed ASSERT returns only from fill, so decode still goes on to submit.
    void fill(D3D11_VIDEO_DECODER_BUFFER_TYPE type, const void* bytes, std::size_t length) {
        UINT size = 0;
        void* buffer = nullptr;
        ASSERT_EQ(video_context->GetDecoderBuffer(decoder.p, type, &size, &buffer), S_OK);
        ASSERT_GE(size, length);
        std::memcpy(buffer, bytes, length);
        ASSERT_EQ(video_context->ReleaseDecoderBuffer(decoder.p, type), S_OK);
    }

    // Follows a driver's order: begin the frame, fill the three buffers, submit them, end the
    // frame. A failed begin returns at once with nothing else called. A failed submit still ends
    // the frame, and the submit's error is the one returned.
    HRESULT decode(UINT slot, const Picture& picture, const Submission& how = {}) {
        HRESULT hr = video_context->DecoderBeginFrame(decoder.p, views[slot].p, 0, nullptr);
        if (FAILED(hr)) return hr;
        std::vector<std::uint8_t> bits;
        std::vector<DXVA_Slice_HEVC_Short> control;
        for (const auto& s : picture.slices) {
            const UINT at = static_cast<UINT>(bits.size());
            // Each slice gets a three-byte start code, and its entry's BSNALunitDataLocation
            // points at the first 00 of that code.
            bits.insert(bits.end(), {0, 0, static_cast<std::uint8_t>(how.start_codes ? 1 : 3)});
            bits.insert(bits.end(), s.begin(), s.end());
            // The extra unit goes only into the first entry, behind its own start code, so that
            // entry holds two NAL units.
            if (control.empty() && !how.extra_unit.empty()) {
                bits.insert(bits.end(), {0, 0, 1});
                bits.insert(bits.end(), how.extra_unit.begin(), how.extra_unit.end());
            }
            // A short entry of location, length and wBadSliceChopping 0. The length covers the
            // start code, the slice and any extra unit.
            control.push_back({at, static_cast<UINT>(bits.size() - at), 0});
        }
        // Real decoders pad the last slice to 128 bytes with zeros.
        bits.resize((bits.size() + 127) / 128 * 128, 0);
        // The last entry is widened over the padding, so the entries cover the whole buffer: 300
        // bytes round up to 384 and the entry grows by 84.
        control.back().SliceBytesInBuffer = static_cast<UINT>(bits.size() - control.back().BSNALunitDataLocation);
        // `uncovered` then takes bytes off the end; 16 leaves the last 16 padding bytes outside
        // every entry.
        control.back().SliceBytesInBuffer -= static_cast<UINT>(how.uncovered);
        fill(D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS, &picture.params, sizeof picture.params);
        fill(D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, bits.data(), bits.size());
        fill(D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL, control.data(), control.size() * sizeof control[0]);
        // The buffers are described in a different order from the fills; each DataSize is the
        // number of bytes copied into that buffer.
        D3D11_VIDEO_DECODER_BUFFER_DESC descs[3] = {};
        descs[0].BufferType = D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS;
        descs[0].DataSize = sizeof picture.params;
        descs[1].BufferType = D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL;
        descs[1].DataSize = static_cast<UINT>(control.size() * sizeof control[0]);
        descs[2].BufferType = D3D11_VIDEO_DECODER_BUFFER_BITSTREAM;
        descs[2].DataSize = static_cast<UINT>(bits.size());
        hr = video_context->SubmitDecoderBuffers(decoder.p, 3, descs);
        // EndFrame runs even after a failed submit, so the frame begun above is always closed; a
        // submit failure takes precedence over the EndFrame result.
        const HRESULT end = video_context->DecoderEndFrame(decoder.p);
        return FAILED(hr) ? hr : end;
    }

    // The NV12 bytes of an array slice, tight.
    std::vector<std::uint8_t> read_slot(UINT slot) {
        // Copies array slice `slot` into the staging texture and maps it; the fixture's tests
        // expect this map to wait for the card. Keeping 256 bytes from each of the 128 luma and 64
        // chroma rows gives 49152 bytes, with the pitch padding dropped. Returns an empty vector
        // if the map fails.
        context->CopySubresourceRegion(staging.p, 0, 0, 0, 0, array.p, slot, nullptr);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (context->Map(staging.p, 0, D3D11_MAP_READ, 0, &mapped) != S_OK) return {};
        std::vector<std::uint8_t> out;
        const auto* rows = static_cast<const std::uint8_t*>(mapped.pData);
        for (UINT row = 0; row < kHeight * 3 / 2; ++row) {
            out.insert(out.end(), rows + std::size_t{row} * mapped.RowPitch, rows + std::size_t{row} * mapped.RowPitch + kWidth);
        }
        context->Unmap(staging.p, 0);
        return out;
    }

    // IDR at POC 0 in slot 0, then POC 4 in slot 1 predicting from it.
    void decode_two() {
        // Status numbers 1 and 2. The second picture's set is {-4}, held in RefPicList entry 0 on
        // slot 0.
        ASSERT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight, true)), S_OK);
        Picture second(1, 4, 2, kWidth, kHeight);
        second.reference(0, 0, 0, true);
        ASSERT_EQ(decode(1, second), S_OK);
    }

    // These members are released before the base destructor runs, so its zero live count covers
    // everything made here.
    Ref<ID3D11Device> device;
    Ref<ID3D11DeviceContext> context;
    Ref<ID3D11VideoDevice> video;
    Ref<ID3D11VideoContext> video_context;
    Ref<ID3D11VideoDecoder> decoder;
    Ref<ID3D11Texture2D> array, staging;
    // One output view per array slice, indexed by slot.
    Ref<ID3D11VideoDecoderOutputView> views[4];
};

TEST_F(DecodeTest, DecodedPicturesRecordTheirSubmissionAndReferences) {
    // POC 2 in slot 2 refers to POC 0 before it and POC 4 after it, so its header codes the set
    // {-2, +2}. references[1] is RefPicList entry 1, which is slot 1.
    decode_two();
    Picture third(2, 2, 3, kWidth, kHeight);
    third.reference(0, 0, 0, true);
    third.reference(1, 1, 4, false);
    // Two slices, the second from coding tree block 64.
    third.add_slice(64);
    ASSERT_EQ(decode(2, third), S_OK);

    const auto pictures = cp::decoded_pictures();
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(pictures[1].poc, 4);
    EXPECT_EQ(pictures[1].before_pocs, std::vector<INT>{0});
    EXPECT_EQ(pictures[2].poc, 2);
    EXPECT_EQ(pictures[2].status_number, 3u);
    EXPECT_EQ(pictures[2].slice_count, 2u);
    ASSERT_EQ(pictures[2].references.size(), 2u);
    EXPECT_EQ(pictures[2].references[1].slot, 1u);
    EXPECT_EQ(pictures[2].references[1].poc, 4);
    EXPECT_EQ(pictures[2].before_pocs, std::vector<INT>{0});
    EXPECT_EQ(pictures[2].after_pocs, std::vector<INT>{4});
    // The hash covers the NAL units exactly as Picture built them, without start codes or padding.
    const std::vector<std::span<const std::uint8_t>> units = {third.slices[0], third.slices[1]};
    EXPECT_EQ(pictures[2].slice_hash, cp::slice_hash(units));
    // The pictures went into slots 0, 1 and 2 in that order, so each record's slot equals its
    // index.
    for (const auto& p : pictures) EXPECT_EQ(p.slot, static_cast<UINT>(&p - pictures.data()));
}

TEST_F(DecodeTest, TheSameSubmissionDecodesToTheSamePicture) {
    // Identical IDR slices go into two surfaces; only CurrPic and the status number differ, and
    // the pixels and error text must match.
    ASSERT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight, true)), S_OK);
    ASSERT_EQ(decode(2, Picture(2, 0, 2, kWidth, kHeight, true)), S_OK);
    const auto first = read_slot(0), again = read_slot(2);
    ASSERT_EQ(first.size(), std::size_t{kWidth} * kHeight * 3 / 2);
    EXPECT_EQ(first, again);
    EXPECT_EQ(cp::decoded_pictures().at(0).decode_error, cp::decoded_pictures().at(1).decode_error);
}

// The card decodes after DecoderEndFrame returns, as a GPU does: a copy at
// once waits for the picture, and releasing the texture meanwhile is safe.
TEST_F(DecodeTest, APictureIsReadOnlyOnceTheCardHasWrittenIt) {
    ASSERT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight, true)), S_OK);
    const auto at_once = read_slot(0);
    ASSERT_EQ(cp::decoded_pictures().size(), 1u);
    EXPECT_EQ(cp::decoded_pictures()[0].decode_error, "");
    const auto later = read_slot(0);
    EXPECT_EQ(at_once, later);
    // The picture is not all zeros, so the equality above compares pixels that were actually
    // written.
    EXPECT_NE(std::count(later.begin(), later.end(), std::uint8_t{0}), static_cast<std::ptrdiff_t>(later.size()));
}

TEST_F(DecodeTest, ATextureReleasedWhileItsPictureIsDecodedIsFreedAfterIt) {
    // The views and the array are released by hand before the decoder, and each `p` is nulled so
    // the Ref does not release it again; the count falls below `before` once the decoder goes.
    const int before = cp::live_objects();
    ASSERT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight, true)), S_OK);
    for (auto& view : views) {
        view.p->Release();
        view.p = nullptr;
    }
    array.p->Release();
    array.p = nullptr;
    EXPECT_EQ(cp::decoded_pictures().size(), 1u);
    decoder.p->Release();
    decoder.p = nullptr;
    EXPECT_LT(cp::live_objects(), before);
}

// Releasing the decoder right after DecoderEndFrame still leaves the picture
// in the texture, as a driver finishes the work it was given.
TEST_F(DecodeTest, ADecoderReleasedWhileItDecodesFinishesThePicture) {
    ASSERT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight, true)), S_OK);
    const auto first = read_slot(0);
    ASSERT_EQ(decode(2, Picture(2, 0, 2, kWidth, kHeight, true)), S_OK);
    // Released right after the second DecoderEndFrame. Both surfaces got identical IDR slices, so
    // slot 2 must still match slot 0.
    decoder.p->Release();
    decoder.p = nullptr;
    EXPECT_EQ(read_slot(2), first);
    ASSERT_EQ(cp::decoded_pictures().size(), 2u);
    EXPECT_EQ(cp::decoded_pictures()[1].decode_error, "");
}

TEST_F(DecodeTest, TheDecoderKeepsItsLibavcodecObjectsInTheLiveCount) {
    const int before = cp::live_objects();
    {
        Ref<ID3D11VideoDecoder> second;
        // `second` is released when the inner scope ends, after which the count returns to
        // `before`.
        make_decoder(second, 1);
        EXPECT_GT(cp::live_objects(), before + 1);  // the decoder and what decodes behind it
    }
    EXPECT_EQ(cp::live_objects(), before);
}

TEST_F(DecodeTest, BusyAndFailedCallsDecodeNothing) {
    // Each injection here fails only one call. The first decode stops at DecoderBeginFrame. The
    // second gets past it, fails at SubmitDecoderBuffers and still ends its frame. Neither leaves
    // a decoded picture, and the third decode goes through.
    fail_device_call("ID3D11VideoContext::DecoderBeginFrame", E_PENDING);
    EXPECT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight, true)), E_PENDING);
    fail_device_call("ID3D11VideoContext::SubmitDecoderBuffers", E_FAIL);
    EXPECT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight, true)), E_FAIL);
    EXPECT_TRUE(cp::decoded_pictures().empty());
    EXPECT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight, true)), S_OK);
    EXPECT_EQ(cp::decoded_pictures().size(), 1u);
}

// A driver takes a few decodes at once: with that many unwritten the next
// start is answered busy and begins nothing, and once the card has written
// the picture ahead there is room again.
TEST_F(DecodeTest, AFullQueueAnswersBusyUntilThePictureAheadIsWritten) {
    // While held, decodes stay unwritten. Slots cycle through 0 to 3 and status numbers count up
    // from 1.
    cp::hold_card_decodes(true);
    for (UINT i = 0; i < cp::kDecodesInFlight; ++i) {
        ASSERT_EQ(decode(i % 4, Picture(i % 4, 0, i + 1, kWidth, kHeight, true)), S_OK) << i;
    }
    const Picture next(0, 0, 9, kWidth, kHeight, true);
    // Refused twice: a refused begin takes no place in the queue, so asking again changes nothing.
    EXPECT_EQ(decode(0, next), E_PENDING);
    EXPECT_EQ(decode(0, next), E_PENDING);
    // decode returns at the refused begin, so DecoderEndFrame was called only for the accepted
    // decodes.
    EXPECT_EQ(device_call_count("ID3D11VideoContext::DecoderEndFrame"), static_cast<int>(cp::kDecodesInFlight));
    cp::hold_card_decodes(false);
    // The map waits for the card to write the first picture.
    EXPECT_EQ(read_slot(0).size(), std::size_t{kWidth} * kHeight * 3 / 2);
    // With the first picture written there is room again, and the same picture now goes through.
    EXPECT_EQ(decode(0, next), S_OK);
    const auto pictures = cp::decoded_pictures();
    // The accepted decodes plus `next`; the refused starts left no record.
    ASSERT_EQ(pictures.size(), cp::kDecodesInFlight + 1);
    for (const auto& p : pictures) EXPECT_EQ(p.decode_error, "") << p.status_number;
}

TEST_F(DecodeTest, ALostDeviceFailsEveryLaterCallUntilANewDeviceIsMade) {
    // With 1, the first DecoderBeginFrame still succeeds and the loss comes after it. From then on
    // each call below, on the device, its context or its video interfaces, returns
    // DXGI_ERROR_DEVICE_REMOVED.
    cp::lose_device("ID3D11VideoContext::DecoderBeginFrame", 1);
    ASSERT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight, true)), S_OK);
    EXPECT_EQ(decode(1, Picture(1, 0, 2, kWidth, kHeight, true)), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(decode(1, Picture(1, 0, 2, kWidth, kHeight, true)), DXGI_ERROR_DEVICE_REMOVED);
    // Only the decode made before the loss is recorded.
    EXPECT_EQ(cp::decoded_pictures().size(), 1u);

    const auto desc = nv12(64, 64, 1, D3D11_USAGE_STAGING);
    Ref<ID3D11Texture2D> texture;
    EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, texture.out()), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(texture.p, nullptr);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(context->Map(staging.p, 0, D3D11_MAP_READ, 0, &mapped), DXGI_ERROR_DEVICE_REMOVED);
    D3D11_VIDEO_DECODER_DESC decoder_desc{cp::kHevcMainProfile, kWidth, kHeight, DXGI_FORMAT_NV12};
    UINT count = 0;
    EXPECT_EQ(video->GetVideoDecoderConfigCount(&decoder_desc, &count), DXGI_ERROR_DEVICE_REMOVED);
    D3D11_VIDEO_DECODER_CONFIG config = cp::raw_config(4);
    Ref<ID3D11VideoDecoder> other;
    EXPECT_EQ(video->CreateVideoDecoder(&decoder_desc, &config, other.out()), DXGI_ERROR_DEVICE_REMOVED);
    D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC view_desc{};
    view_desc.DecodeProfile = cp::kHevcMainProfile;
    view_desc.ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
    Ref<ID3D11VideoDecoderOutputView> view;
    EXPECT_EQ(video->CreateVideoDecoderOutputView(array.p, &view_desc, view.out()), DXGI_ERROR_DEVICE_REMOVED);

    // A new device on the same adapter works.
    Ref<ID3D11Device> fresh;
    Ref<ID3D11DeviceContext> fresh_context;
    // make_device enumerates the same first adapter again; the new device and its context work
    // normally.
    make_device(fresh, fresh_context);
    EXPECT_EQ(fresh->CreateTexture2D(&desc, nullptr, texture.out()), S_OK);
    EXPECT_EQ(fresh_context->Map(texture.p, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    fresh_context->Unmap(texture.p, 0);
}

using DecodeDeathTest = DecodeTest;

TEST_F(DecodeDeathTest, MisusedSequencesStopTheProcess) {
    // The threadsafe style re-executes the test binary for each death statement, running the test
    // up to that statement in the child instead of forking a process that has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UINT size;
    void* buffer;
    // Asks for a buffer with no frame begun.
    EXPECT_DEATH(video_context->GetDecoderBuffer(decoder.p, D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, &size, &buffer),
                 "outside DecoderBeginFrame");
    // Ends a frame that was never begun.
    EXPECT_DEATH(video_context->DecoderEndFrame(decoder.p), "without DecoderBeginFrame");
    // Begins a frame and takes the bitstream buffer, then ends the frame without
    // ReleaseDecoderBuffer.
    EXPECT_DEATH(
        {
            (void)video_context->DecoderBeginFrame(decoder.p, views[0].p, 0, nullptr);
            (void)video_context->GetDecoderBuffer(decoder.p, D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, &size, &buffer);
            (void)video_context->DecoderEndFrame(decoder.p);
        },
        "still held");
    // The device was made on the test thread, so a call from another thread stops the process.
    EXPECT_DEATH(
        {
            std::thread other([&] { (void)video_context->DecoderBeginFrame(decoder.p, views[0].p, 0, nullptr); });
            other.join();
        },
        "thread other than the one that created the device");
}

// What a driver relies on in a submission and stops at when it is not so.
TEST_F(DecodeDeathTest, SubmissionsADriverCannotDecodeStopTheProcess) {
    // Each case runs in its own death-test child after decode_two, with POC 0 in slot 0 and POC 4
    // in slot 1, so a case's releases and decodes never reach the parent or the next case.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    decode_two();
    struct Case {
        const char* what;
        std::function<void()> submit;
        const char* reason;
    };
    // Status 9 and an empty set: apart from what each case changes, slot 2 at POC 8 is a picture
    // that fits the stream.
    auto picture = [](UINT slot, INT poc) { return Picture(slot, poc, 9, kWidth, kHeight); };
    const Case cases[] = {
        {"a slice without its start code",
         [&] {
             Submission how;
             // Start codes are written as 00 00 03.
             how.start_codes = false;
             (void)decode(2, picture(2, 8), how);
         },
         "does not begin with the start code 00 00 01"},
        {"slice control short of the bitstream",
         [&] {
             Submission how;
             // Leaves the last 16 bytes outside every entry.
             how.uncovered = 16;
             (void)decode(2, picture(2, 8), how);
         },
         "the slice control entries cover"},
        {"another coded size", [&] { (void)decode(2, Picture(2, 8, 9, kWidth, kHeight - 16)); },
         "a picture of 256x112 on a decoder made for 256x128"},
        {"long slice control entries",
         [&] {
             decoder.p->Release();
             decoder.p = nullptr;
             // A decoder with ConfigBitstreamRaw 2, while decode still fills short slice control
             // entries.
             make_decoder(decoder, 2);
             (void)decode(2, picture(2, 8));
         },
         "ConfigBitstreamRaw 2 reads long slice control entries"},
        {"a slice header whose parameter set id runs on past its first bytes",
         [&] {
             // Zeros only, behind emulation-prevention bytes: the id's code never ends.
             Picture p = picture(2, 8);
             // The header bytes for NAL type 1, then thirty 00 00 03 groups. With the
             // emulation-prevention bytes removed, the payload reads as zeros only.
             std::vector<std::uint8_t> unit = {2, 1};
             for (int i = 0; i < 30; ++i) unit.insert(unit.end(), {0, 0, 3});
             unit.push_back(0x35);
             p.slices[0] = unit;
             (void)decode(2, p);
         },
         "a slice segment header names no picture parameter set"},
        {"slices that name different parameter sets",
         [&] {
             Picture p = picture(2, 8);
             p.add_slice(64);
             // The second slice is written by hand over the one add_slice built: it names
             // parameter set 1 while the first slice names 0, and the 0x35 bytes stand in for its
             // data.
             Bits b;
             b.bit(false);  // not the first slice segment
             b.ue(1);       // slice_pic_parameter_set_id
             b.align();
             for (int i = 0; i < 40; ++i) b.u(8, 0x35);
             b.bytes.insert(b.bytes.begin(), {2, 1});
             p.slices[1] = b.bytes;
             (void)decode(2, p);
         },
         "the slices of one picture name different picture parameter sets"},
        {"an encrypted bitstream's configuration",
         [&] {
             decoder.p->Release();
             decoder.p = nullptr;
             // A decoder made for an encrypted bitstream, while decode sends the slices in the
             // clear.
             make_decoder(decoder, 1, true);
             (void)decode(2, picture(2, 8));
         },
         "a decoder made for an encrypted bitstream was given one in the clear"},
    };
    for (const Case& c : cases) {
        // Each case must die with its own message; the trace names the case if it does not.
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.submit(), c.reason);
    }
}

// What the card decodes is checked against the stream it has read so far: a
// submission that does not fit is refused, as a driver would decode garbage,
// with the field named; the process goes on, and so does the stream.
TEST_F(DecodeTest, SubmissionsThatDoNotFitTheStreamAreRefusedNamingTheField) {
    // These cases do not stop the process. decode returns S_OK, and the refusal reason is recorded
    // in decode_error.
    decode_two();  // POC 0 on surface 0, POC 4 on surface 1
    struct Case {
        const char* what;
        std::function<Picture()> make;
        UINT slot;
        const char* reason;
    };
    auto picture = [](UINT slot, INT poc) { return Picture(slot, poc, 9, kWidth, kHeight); };
    const Case cases[] = {
        {"a reference in a surface never decoded",
         [&] {
             Picture p = picture(2, 8);
             // Slot 3 was never decoded into.
             p.reference(0, 3, 0, true);
             return p;
         },
         2, "RefPicList[0] names surface 3 for the reference at POC 0, but that surface holds no decoded picture"},
        {"a reference in the surface of another picture",
         [&] {
             Picture p = picture(2, 8);
             // Slot 1 holds POC 4, not POC 0.
             p.reference(0, 1, 0, true);
             return p;
         },
         2, "RefPicList[0] names surface 1 for the reference at POC 0, but that surface holds another picture (POC 4)"},
        {"a reference at a POC the stream does not hold",
         [&] {
             Picture p = picture(2, 8);
             // No picture at POC 2 was decoded.
             p.reference(0, 1, 2, true);
             return p;
         },
         2, "PicOrderCntValList[0] is 2, but the stream holds no reference picture at that POC"},
        {"the output surface as a reference",
         [&] {
             // The picture decodes into slot 3 and also names slot 3 as its reference.
             Picture p = picture(3, 8);
             p.reference(0, 3, 4, true);
             return p;
         },
         3, "RefPicList[0] names surface 3, which cannot hold a reference"},
        {"a POC the slice does not give",
         [&] {
             Picture p = picture(2, 8);
             // The header's lsb 8, read after POCs 0 and 4, gives POC 8.
             p.params.CurrPicOrderCntVal = 24;
             return p;
         },
         2, "CurrPicOrderCntVal is 24, but the stream gives POC 8"},
        {"a bit count the header's reference set does not take",
         [&] {
             Picture p = picture(2, 8);
             // The empty set takes 2 bits.
             p.params.wNumBitsForShortTermRPSInSlice = 300;
             return p;
         },
         2, "wNumBitsForShortTermRPSInSlice is 300, but the short-term reference set in the slice header takes 2 bits"},
        {"a header the parameters cannot read",
         [&] {
             Picture p = picture(2, 8);
             // Seven extra header bits shift every later field, so the header no longer parses.
             p.params.num_extra_slice_header_bits = 7;
             return p;
         },
         2, "slice 0's header does not read with the submitted picture parameters"},
        {"parameters for another surface", [&] { return picture(1, 8); }, 0,
         "CurrPic names surface 1 but the frame decodes into array slice 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Even a refused picture returns S_OK, so the reason is read from the record. The last
        // case decodes parameters naming surface 1 into slot 0.
        ASSERT_EQ(decode(c.slot, c.make()), S_OK);
        const auto pictures = cp::decoded_pictures();
        EXPECT_NE(pictures.back().decode_error.find(c.reason), std::string::npos) << pictures.back().decode_error;
    }
    // The stream goes on: a picture that fits decodes.
    Picture next = picture(2, 8);
    // None of the refused submissions displaced POC 4 from slot 1, so a reference to it still
    // fits.
    next.reference(0, 1, 4, true);
    ASSERT_EQ(decode(2, next), S_OK);
    EXPECT_EQ(cp::decoded_pictures().back().decode_error, "");
}

// A CRA picture either goes on with the stream's picture order or, after an
// end of sequence the card never sees, begins anew; the card takes whichever
// the submitted count is, and refuses any other.
TEST_F(DecodeTest, ACraPictureGoesOnOrBeginsAnew) {
    // POC 0, then POC 8 with lsb 8, then POC 16, whose lsb wraps to 0.
    ASSERT_EQ(decode(0, Picture(0, 0, 1, kWidth, kHeight, true)), S_OK);
    Picture eight(1, 8, 2, kWidth, kHeight);
    eight.reference(0, 0, 0, true);
    ASSERT_EQ(decode(1, eight), S_OK);
    Picture sixteen(2, 16, 3, kWidth, kHeight);  // the 4-bit lsb wraps: lsb 0, msb 16
    sixteen.reference(0, 1, 8, true);
    ASSERT_EQ(decode(2, sixteen), S_OK);
    ASSERT_EQ(cp::decoded_pictures().back().decode_error, "");

    Picture elsewhere(3, 18, 4, kWidth, kHeight);  // lsb 2: POC 18 going on, 2 anew
    elsewhere.make_cra();
    // lsb 2 reads as 18 going on or as 2 anew; 5 fits neither, so the error names the going-on
    // count.
    elsewhere.params.CurrPicOrderCntVal = 5;
    ASSERT_EQ(decode(3, elsewhere), S_OK);
    EXPECT_EQ(cp::decoded_pictures().back().decode_error, "CurrPicOrderCntVal is 5, but the stream gives POC 18");

    // The same lsb 2 with count 18 and a reference to POC 16 in slot 2: the going-on reading.
    Picture going_on(3, 18, 5, kWidth, kHeight);
    going_on.reference(0, 2, 16, true);
    going_on.make_cra();
    ASSERT_EQ(decode(3, going_on), S_OK);
    EXPECT_EQ(cp::decoded_pictures().back().decode_error, "");

    // Anew, its references are gone: the earlier pictures are no references any more.
    Picture anew(0, 2, 6, kWidth, kHeight);
    // No references, so the set is empty; the count 2 is the begin-anew reading of lsb 2.
    anew.make_cra();
    ASSERT_EQ(decode(0, anew), S_OK);
    EXPECT_EQ(cp::decoded_pictures().back().decode_error, "");
    Picture after(1, 3, 7, kWidth, kHeight);
    // POC 18 in slot 3 was a reference before the new start, so naming it now is refused.
    after.reference(0, 3, 18, false);
    ASSERT_EQ(decode(1, after), S_OK);
    EXPECT_EQ(cp::decoded_pictures().back().decode_error,
              "PicOrderCntValList[0] is 18, but the stream holds no reference picture at that POC");
    // `after` was refused, so slot 1 is used again. POC 2 in slot 0, the new start, is a reference
    // the stream holds.
    Picture next(1, 3, 8, kWidth, kHeight);
    next.reference(0, 0, 2, true);
    ASSERT_EQ(decode(1, next), S_OK);
    EXPECT_EQ(cp::decoded_pictures().back().decode_error, "");
}

// Early in a stream a CRA picture's count is its lsb whether it goes on or
// begins anew after an end of sequence; begun anew, it keeps none of the
// pictures its set names, and that is no fault.
TEST_F(DecodeTest, ACraPictureWhoseCountIsItsLsbMayKeepNothing) {
    decode_two();  // POC 0 on surface 0, POC 4 on surface 1
    // POC 6 has lsb 6, and after POCs 0 and 4 going on also gives 6, so the count cannot tell the
    // two readings apart.
    Picture cra(2, 6, 3, kWidth, kHeight);
    cra.make_cra();
    // A set written by hand: two negatives, ue(1) for delta -2 (POC 4) and ue(3) for 4 further
    // back, delta -6 (POC 0). Both have used_by_curr_pic_flag 0, 14 bits in all, and RefPicList
    // stays empty.
    cra.code_set([](Bits& b) {
        b.ue(2);  // num_negative_pics: POC 4 and POC 0, neither used
        b.ue(0);
        b.ue(1);
        b.bit(false);
        b.ue(3);
        b.bit(false);
    });
    ASSERT_EQ(decode(2, cra), S_OK);
    EXPECT_EQ(cp::decoded_pictures().back().decode_error, "");
    Picture after(3, 7, 4, kWidth, kHeight);
    // The CRA at POC 6 in slot 2 is itself held as a reference.
    after.reference(0, 2, 6, true);
    ASSERT_EQ(decode(3, after), S_OK);
    EXPECT_EQ(cp::decoded_pictures().back().decode_error, "");
}

// A reference set predicted from one of the SPS's is read past with
// ucNumDeltaPocsOfRefRpsIdx: the flags it has for each picture of the set it
// predicts from.
TEST_F(DecodeTest, APredictedReferenceSetIsReadWithTheSizeOfTheSetItPredictsFrom) {
    decode_two();
    for (UCHAR size : {UCHAR{2}, UCHAR{1}, UCHAR{3}}) {
        Picture p(2, 8, 9, kWidth, kHeight);
        // With one set in the SPS, the slice's own set has index 1 and may be predicted;
        // delta_idx_minus1 0 names set 0.
        p.params.num_short_term_ref_pic_sets = 1;
        p.reference(0, 1, 4, true);
        // 11 bits in all: the flag 1, ue(0) 1, the sign 1, ue(3) 5 and three used flags.
        p.code_set([](Bits& b) {
            b.bit(true);  // inter_ref_pic_set_prediction_flag
            b.ue(0);      // delta_idx_minus1
            b.bit(true);  // delta_rps_sign: earlier
            b.ue(3);      // abs_delta_rps_minus1
            for (int j = 0; j < 3; ++j) b.bit(true);  // used_by_curr_pic_flag, two pictures and one more
        });
        // The device reads this many plus one used_by_curr_pic_flag bits, all 1 here so no
        // use_delta_flag follows. With 2 it reads the three flags written, 11 bits. With 1 it
        // reads 10 bits and with 3 it reads 12, which is the 11 + size - 2 below.
        p.params.ucNumDeltaPocsOfRefRpsIdx = size;
        SCOPED_TRACE(static_cast<int>(size));
        ASSERT_EQ(decode(2, p), S_OK);
        const std::string error = cp::decoded_pictures().back().decode_error;
        if (size == 2) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find("wNumBitsForShortTermRPSInSlice is 11, but the short-term reference set in the slice "
                                 "header takes " + std::to_string(11 + size - 2) + " bits"),
                      std::string::npos)
                << error;
        }
    }
}

// Two NAL units in one entry: the hardware ends the unit at the second start
// code and decodes the first as it stands.
TEST_F(DecodeTest, ASecondUnitInASliceEntryIsCutOff) {
    decode_two();
    Submission how;
    // A TRAIL_R slice at POC 8 from block 64, placed behind the first slice in the same entry,
    // while `p` itself has one slice from block 0.
    how.extra_unit = Picture::slice(1, 8, false, 64);
    Picture p(2, 8, 9, kWidth, kHeight);
    p.reference(0, 1, 4, true);
    EXPECT_EQ(decode(2, p, how), S_OK);
    // No error: the device decodes the first unit and ignores what follows the second start code.
    EXPECT_EQ(cp::decoded_pictures().back().decode_error, "");
}

}  // namespace
