// Listing the graphics adapters, choosing one, and every failure of opening.

#include <gtest/gtest.h>

#include <corvantine_platform/error_info.h>

#include "d3d11_support.h"
#include "decoder/d3d11/adapter_info.h"
#include "decoder/d3d11/adapter_probe.h"
#include "decoder/d3d11/hevc_decoder.h"
#include "support/platform_calls.h"

namespace corvantine::decoder {
namespace {

namespace cp = corvantine_platform;
using corvantine::test::fail_device_call;
using corvantine::test::device_call_count;

std::vector<std::uint8_t> record() { return test_support::read_file(test_support::decoding_fixture("idr_restart.hvcc")); }

cp::SimulatedAdapter without_hevc(std::wstring name, LUID luid, UINT vendor = 0x10DE) {
    auto a = cp::hevc_adapter(std::move(name), luid, vendor);
    a.profiles = {GUID{0x1b81be68, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}}};  // H.264
    return a;
}

// The machine of the listing and choice tables.
std::vector<cp::SimulatedAdapter> machine() {
    auto software = cp::hevc_adapter(L"Microsoft Basic Render Driver", {0x50, 0}, 0x1414);
    software.flags = DXGI_ADAPTER_FLAG_SOFTWARE;
    auto encrypted = cp::hevc_adapter(L"Encrypting GPU", {0x60, 0}, 0x1022);
    // Its short slice configuration is encrypted; only the long slice one is in the clear.
    for (auto& config : encrypted.configs) {
        if (config.ConfigBitstreamRaw == 1) {
            config.guidConfigBitstreamEncryption = GUID{0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
        }
    }
    auto greedy = cp::hevc_adapter(L"Greedy GPU", {0x70, 0}, 0x5143, 65);
    auto no_nv12 = cp::hevc_adapter(L"P010 only", {0x80, 0}, 0x10DE);
    no_nv12.formats = {DXGI_FORMAT_P010};
    auto old = cp::hevc_adapter(L"Old GPU", {0x90, 0}, 0x8086);
    old.video_support = false;
    auto no_video = cp::hevc_adapter(L"No video", {0xA0, 0}, 0x8086);
    no_video.offers_video_interfaces = false;
    auto small = cp::hevc_adapter(L"Small GPU", {0xB0, 0}, 0x8086);
    small.max_decode_width = 1280;
    return {without_hevc(L"AMD Radeon RX 6600", {0x10, 0}, 0x1002),
            software,
            cp::hevc_adapter(L"Intel(R) Arc(TM) A380\0\0", {0x20, 0x7}, 0x8086),
            encrypted,
            greedy,
            no_nv12,
            old,
            no_video,
            small,
            cp::hevc_adapter(L"Caf\u00e9 \xD800 GPU", {0xC0, 0}, 0x10DE)};
}

class AdaptersTest : public test_support::SimulatedMachine {
protected:
    void SetUp() override { cp::set_adapters(machine()); }
};

TEST_F(AdaptersTest, ListsHardwareAdaptersWithTheirHevcCapability) {
    auto listed = list_hevc_adapters();
    ASSERT_TRUE(listed) << listed.error().fmt();
    struct Row {
        std::string description;
        std::uint64_t luid;
        bool decodes;
        AdapterVendor vendor;
    };
    const Row expected[] = {
        {"AMD Radeon RX 6600", 0x10, false, AdapterVendor::Amd},
        {"Intel(R) Arc(TM) A380", 0x0000000700000020, true, AdapterVendor::Intel},
        {"Encrypting GPU", 0x60, false, AdapterVendor::Amd},
        {"Greedy GPU", 0x70, false, AdapterVendor::Other},
        {"P010 only", 0x80, false, AdapterVendor::Nvidia},
        {"Old GPU", 0x90, false, AdapterVendor::Intel},
        {"No video", 0xA0, false, AdapterVendor::Intel},
        {"Small GPU", 0xB0, false, AdapterVendor::Intel},  // 1920 x 1080 is over its limit
        {"Caf\u00e9 \uFFFD GPU", 0xC0, true, AdapterVendor::Nvidia},
    };
    ASSERT_EQ(listed->size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const AdapterInfo& a = (*listed)[i];
        EXPECT_EQ(a.description, expected[i].description) << i;
        EXPECT_EQ(a.luid, expected[i].luid) << i;
        EXPECT_EQ(a.decodes, expected[i].decodes) << i;
        EXPECT_EQ(a.vendor, expected[i].vendor) << i;
    }
    EXPECT_EQ(cp::live_objects(), 0);
}

TEST(AdapterVendorTest, VendorIds) {
    EXPECT_EQ(vendor_of(0x8086), AdapterVendor::Intel);
    EXPECT_EQ(vendor_of(0x10DE), AdapterVendor::Nvidia);
    EXPECT_EQ(vendor_of(0x1002), AdapterVendor::Amd);
    EXPECT_EQ(vendor_of(0x1022), AdapterVendor::Amd);
    EXPECT_EQ(vendor_of(0x1414), AdapterVendor::Microsoft);
    EXPECT_EQ(vendor_of(0x5143), AdapterVendor::Other);
    EXPECT_EQ(static_cast<int>(AdapterVendor::Other), 4);
    EXPECT_EQ(static_cast<int>(AdapterVendor::Microsoft), 5);
}

TEST_F(AdaptersTest, ChoosesTheAdapter) {
    struct Case {
        const char* what;
        std::vector<cp::SimulatedAdapter> adapters;
        std::optional<std::uint64_t> luid;
        std::string chosen;  // or the error
        bool opens;
    };
    auto software = machine()[1];
    const Case cases[] = {
        {"first capable", machine(), std::nullopt, "Intel(R) Arc(TM) A380", true},
        {"by LUID", machine(), 0xC0, "Caf\u00e9 \uFFFD GPU", true},
        {"LUID of an incapable adapter", machine(), 0x10, "AMD Radeon RX 6600 does not decode HEVC", false},
        {"LUID of the software adapter", machine(), 0x50, "no graphics adapter 0x50", false},
        {"unknown LUID", machine(), 0x00000001000000ABull, "no graphics adapter 0x1000000ab", false},
        {"only software", {software}, std::nullopt, "no graphics adapter here decodes HEVC", false},
        {"none at all", {}, std::nullopt, "no graphics adapter here decodes HEVC", false},
        {"too small for the stream", {machine()[8]}, std::nullopt, "Small GPU", true},
    };
    for (const Case& c : cases) {
        cp::set_adapters(c.adapters);
        auto decoder = HevcDecoder::open(record(), c.luid, 1);
        ASSERT_EQ(decoder.has_value(), c.opens) << c.what;
        EXPECT_EQ(c.opens ? decoder->adapter().description : decoder.error().fmt(), c.chosen) << c.what;
        if (c.opens) {
            EXPECT_TRUE(decoder->adapter().decodes);
        }
    }
}

// The decoder submits short slice entries of a bitstream in the clear: of the
// configurations a driver lists, the probe takes the first that reads those.
TEST_F(AdaptersTest, ProbeTakesTheFirstClearShortSliceConfiguration) {
    auto config = [](UINT raw, bool encrypted, USHORT targets) {
        D3D11_VIDEO_DECODER_CONFIG c = cp::raw_config(targets, raw);
        if (encrypted) c.guidConfigBitstreamEncryption = cp::kEncryptedBitstream;
        return c;
    };
    struct Case {
        const char* what;
        std::vector<D3D11_VIDEO_DECODER_CONFIG> configs;
        std::optional<std::size_t> chosen;  // index into configs; none: not capable
    };
    const Case cases[] = {
        {"as drivers list them", cp::hevc_adapter(L"GPU", {1, 0}).configs, 2},
        {"encrypted first", {config(1, true, 4), config(1, false, 6)}, 1},
        {"long slices first", {config(2, false, 4), config(1, false, 6)}, 1},
        {"the first of two that fit", {config(1, false, 8), config(1, false, 4)}, 0},
        {"too many targets first", {config(1, false, 65), config(1, false, 64)}, 1},
        {"only encrypted or long slices", {config(1, true, 4), config(2, false, 4), config(2, true, 4)}, std::nullopt},
        {"none at all", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto adapter = cp::hevc_adapter(L"GPU", {1, 0});
        adapter.configs = c.configs;
        cp::set_adapters({adapter});
        ComRef<IDXGIFactory1> factory;
        ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.put())), S_OK);
        ComRef<IDXGIAdapter1> dxgi_adapter;
        ASSERT_EQ(factory->EnumAdapters1(0, dxgi_adapter.put()), S_OK);
        auto probed = probe_adapter(dxgi_adapter.get(), decode_request(1920, 1080));
        ASSERT_TRUE(probed) << c.what << ": " << probed.error().fmt();
        ASSERT_EQ(probed->has_value(), c.chosen.has_value()) << c.what;
        if (c.chosen) {
            EXPECT_EQ(std::memcmp(&(*probed)->config, &c.configs[*c.chosen], sizeof(D3D11_VIDEO_DECODER_CONFIG)), 0)
                << c.what;
        }
    }
    EXPECT_EQ(cp::live_objects(), 0);

    // The device decodes only with the configuration taken: a picture decodes.
    cp::set_adapters({cp::hevc_adapter(L"GPU", {1, 0})});
    const auto stream =
        test_support::annex_b_samples(test_support::read_file(test_support::decoding_fixture("idr_restart.hevc")));
    ASSERT_FALSE(stream.empty());
    auto decoder = HevcDecoder::open(record(), std::nullopt, 1);
    ASSERT_TRUE(decoder) << decoder.error().fmt();
    std::vector<DecodedPicture> held;
    auto decoded = decoder->decode({stream[0].bytes, 1}, held);
    ASSERT_TRUE(decoded) << decoded.error().fmt();
    EXPECT_EQ(cp::decoded_pictures().size(), 1u);
}

TEST_F(AdaptersTest, ProbeErrors) {
    const std::string memory = " (Not enough memory resources are available to complete this operation. (0x8007000E))";
    const std::string probe = "a graphics adapter could not be asked whether it decodes HEVC" + memory;
    // The first probe erring fails the list; opening goes on to the next adapter.
    fail_device_call("D3D11CreateDevice", E_OUTOFMEMORY);
    auto listed = list_hevc_adapters();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().fmt(), probe);

    cp::set_adapters(machine());
    fail_device_call("D3D11CreateDevice", E_OUTOFMEMORY);
    auto decoder = HevcDecoder::open(record(), std::nullopt, 1);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->adapter().description, "Intel(R) Arc(TM) A380");

    // With no capable adapter, the first error met is the answer.
    cp::set_adapters({without_hevc(L"A", {1, 0}), without_hevc(L"B", {2, 0})});
    fail_device_call("ID3D11VideoDevice::GetVideoDecoderProfile", E_OUTOFMEMORY, 1, 1);
    auto none = HevcDecoder::open(record(), std::nullopt, 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().fmt(), probe);

    // The chosen adapter's probe error is returned as it is.
    cp::set_adapters(machine());
    fail_device_call("D3D11CreateDevice", E_OUTOFMEMORY);
    auto chosen = HevcDecoder::open(record(), 0x10, 1);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().fmt(), probe);
}

TEST_F(AdaptersTest, EveryFailureOfOpenReleasesEverything) {
    struct Case {
        const char* call;
        HRESULT code;
        int skip;
        std::string text;
    };
    const std::string unspecified = " (Unspecified error (0x80004005))";
    const std::string probe = "a graphics adapter could not be asked whether it decodes HEVC";
    const Case cases[] = {
        {"CreateDXGIFactory1", E_FAIL, 0, "DXGI did not start" + unspecified},
        {"IDXGIFactory1::EnumAdapters1", E_FAIL, 1, "DXGI did not list the adapters" + unspecified},
        {"IDXGIAdapter1::GetDesc1", DXGI_ERROR_DEVICE_HUNG, 0,
         "DXGI did not describe an adapter (The GPU will not respond to more commands, most likely because of an "
         "invalid command passed by the calling application. (0x887A0006))"},
        {"D3D11CreateDevice", static_cast<HRESULT>(0x887A0099u), 0, probe + " (0x887A0099)"},
        {"D3D11CreateDevice", E_INVALIDARG, 0, "no graphics adapter here decodes HEVC"},
        {"D3D11CreateDevice", DXGI_ERROR_UNSUPPORTED, 0, "no graphics adapter here decodes HEVC"},
        {"ID3D11VideoDevice::GetVideoDecoderProfile", E_FAIL, 0, probe + unspecified},
        {"ID3D11VideoDevice::CheckVideoDecoderFormat", E_FAIL, 0, probe + unspecified},
        {"ID3D11VideoDevice::GetVideoDecoderConfigCount", E_FAIL, 0, probe + unspecified},
        {"ID3D11VideoDevice::GetVideoDecoderConfig", E_FAIL, 0, probe + unspecified},
        {"ID3D11Device::CreateTexture2D", E_OUTOFMEMORY, 0,
         "the GPU had no room for the pictures (Not enough memory resources are available to complete this "
         "operation. (0x8007000E))"},
        {"ID3D11Device::CreateTexture2D", E_OUTOFMEMORY, 1,
         "the GPU had no room for the pictures (Not enough memory resources are available to complete this "
         "operation. (0x8007000E))"},
        {"ID3D11VideoDevice::CreateVideoDecoder", E_FAIL, 0, "the GPU's decode engine refused the stream" + unspecified},
        {"ID3D11VideoDevice::CreateVideoDecoderOutputView", E_FAIL, 0,
         "the GPU's decode engine refused a picture slot" + unspecified},
        {"ID3D11VideoDevice::CreateVideoDecoderOutputView", E_FAIL, 3,
         "the GPU's decode engine refused a picture slot" + unspecified},
    };
    for (const Case& c : cases) {
        cp::set_adapters({cp::hevc_adapter(L"GPU", {1, 0})});
        fail_device_call(c.call, c.code, 1, c.skip);
        {
            auto decoder = HevcDecoder::open(record(), std::nullopt, 1);
            ASSERT_FALSE(decoder) << c.call;
            EXPECT_EQ(decoder.error().fmt(), c.text) << c.call << " after " << c.skip;
        }
        EXPECT_EQ(cp::live_objects(), 0) << c.call << " after " << c.skip;
    }

    // A failure that left a COM error object on the thread is told in its words.
    cp::set_adapters({cp::hevc_adapter(L"GPU", {1, 0})});
    fail_device_call("ID3D11VideoDevice::CreateVideoDecoder", E_FAIL);
    IErrorInfo* info = cp::make_error_info(L"The driver has no decoder session left.\r\n");
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    info->Release();
    {
        auto decoder = HevcDecoder::open(record(), std::nullopt, 1);
        ASSERT_FALSE(decoder);
        EXPECT_EQ(decoder.error().fmt(),
                  "the GPU's decode engine refused the stream (The driver has no decoder session left. (0x80004005))");
    }
    IErrorInfo* left = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);

    auto no_context = cp::hevc_adapter(L"GPU", {1, 0});
    no_context.offers_video_context = false;
    cp::set_adapters({no_context});
    {
        auto decoder = HevcDecoder::open(record(), std::nullopt, 1);
        ASSERT_FALSE(decoder);
        EXPECT_EQ(decoder.error().fmt(), "D3D11 has no video context (No such interface supported (0x80004002))");
    }
    EXPECT_EQ(cp::live_objects(), 0);

    cp::set_adapters({cp::hevc_adapter(L"GPU", {1, 0})});
    auto bad_record = HevcDecoder::open(std::vector<std::uint8_t>{2, 0, 0}, std::nullopt, 1);
    ASSERT_FALSE(bad_record);
    EXPECT_EQ(bad_record.error().fmt(), "not an hvcC record");
    EXPECT_EQ(device_call_count("CreateDXGIFactory1"), 0);
}

}  // namespace
}  // namespace corvantine::decoder
