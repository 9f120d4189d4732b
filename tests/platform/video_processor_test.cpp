// The simulated video processor converts BGRA and RGBA pictures into NV12 as
// ffmpeg's swscale does, in the output colour space it was given, and in
// BT.601 when it was given none, as a driver does.

#include <gtest/gtest.h>

#include <combaseapi.h>
#include <d3d11.h>
#include <d3d11_1.h>
#include <mfapi.h>

#include <corvantine_platform/video_device.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shared_texture_support.h"
#include "support/plane_psnr.h"
#include "support/run_process.h"

namespace cp = corvantine_platform;
using corvantine::test::psnr;
using corvantine::test::run_process;
using shared_texture_test::Ref;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Checks that the simulated video processor's BGRA or RGBA to NV12 conversion matches ffmpeg's
// swscale run on the same picture. The fixture installs one simulated adapter, creates a D3D11
// device on the first adapter it enumerates, and loads mfplat when it is constructed. convert
// fills an RGB texture through a Media Foundation surface buffer and runs one VideoProcessorBlt
// into an NV12 texture, then reads the result back the same way. The test scores that result by
// PSNR against swscale's output in the expected matrix and in the other one.
constexpr UINT kPictureWidth = 128;
constexpr UINT kPictureHeight = 72;

// Saturated colours and soft gradients, so that a wrong matrix or range shows.
Bytes rgb_picture(bool bgra) {
    // Four bytes per pixel with no row padding: 128 * 72 * 4 = 36864 bytes.
    Bytes picture(kPictureWidth * kPictureHeight * 4);
    for (UINT y = 0; y < kPictureHeight; ++y) {
        for (UINT x = 0; x < kPictureWidth; ++x) {
            std::uint8_t* px = &picture[(y * kPictureWidth + x) * 4];
            // The left half alternates between 0 and 255 in bands 16 columns wide (x = 16 gives 16
            // / 16 % 2 = 1, so 255; x = 32 gives 0). The right half ramps as x * 2, up to 254 at x
            // = 127.
            const std::uint8_t r = static_cast<std::uint8_t>(x < 64 ? 255 * (x / 16 % 2) : x * 2);
            // Green rises with the row, up to 71 * 3 = 213, so it never overflows a byte.
            const std::uint8_t g = static_cast<std::uint8_t>(y * 3);
            // x + y reaches at most 127 + 71 = 198, so the modulo never wraps and blue falls from
            // 255 to 57.
            const std::uint8_t b = static_cast<std::uint8_t>(255 - (x + y) % 256);
            // Only the byte order differs between the two layouts, so BGRA and RGBA hold the same
            // colours.
            px[0] = bgra ? b : r;
            px[1] = g;
            px[2] = bgra ? r : b;
            px[3] = 255;
        }
    }
    return picture;
}

// swscale's conversion of the picture, through ffmpeg's command line.
Bytes swscale_nv12(const Bytes& picture, bool bgra, const std::string& matrix) {
    const auto dir = std::filesystem::path(CORVANTINE_BUILD_DIR) / "platform_processor";
    std::filesystem::create_directories(dir);
    const auto in = dir / "in.rgb";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffmpeg reads it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(picture.data()), picture.size());
    // ffmpeg reads one raw frame at the picture's size and converts it to limited (tv) range with
    // the given matrix. Accurate rounding and full chroma interpolation are on. It writes raw NV12
    // to standard output, which run_process captures.
    const auto run = run_process({"/usr/bin/ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", bgra ? "bgra" : "rgba",
                                  "-s", std::to_string(kPictureWidth) + "x" + std::to_string(kPictureHeight), "-i", in.string(),
                                  "-vf", "scale=out_color_matrix=" + matrix + ":out_range=tv:flags=accurate_rnd+full_chroma_int",
                                  "-pix_fmt", "nv12", "-f", "rawvideo", "pipe:1"});
    // A failed run is recorded but its output is still returned; the size assertions in the test
    // then stop on an empty or short result.
    EXPECT_EQ(run.exit_code, 0);
    return Bytes(run.output.begin(), run.output.end());
}

class VideoProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mfplat is loaded by the member initializer before SetUp runs; access cannot look up its
        // entry point without it.
        ASSERT_NE(mfplat, nullptr);
        // The simulated adapter is installed before the factory is created, so EnumAdapters1(0)
        // returns it.
        cp::set_adapters({cp::hevc_adapter(L"Converting", {0x77, 0})});
        Ref<IDXGIFactory1> factory;
        ASSERT_EQ(CreateDXGIFactory1(IID_PPV_ARGS(factory.out())), S_OK);
        Ref<IDXGIAdapter1> adapter;
        ASSERT_EQ(factory->EnumAdapters1(0, adapter.out()), S_OK);
        // A device created for an explicit adapter must use D3D_DRIVER_TYPE_UNKNOWN. The
        // video-support flag is requested because convert queries the video interfaces from this
        // device and its context.
        ASSERT_EQ(D3D11CreateDevice(adapter.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                    D3D11_CREATE_DEVICE_VIDEO_SUPPORT | D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                    D3D11_SDK_VERSION, device.out(), nullptr, context.out()),
                  S_OK);
    }
    void TearDown() override { FreeLibrary(mfplat); }

    // Both the RGB input and the NV12 output use this one description, so the processor converts
    // without scaling.
    void texture(Ref<ID3D11Texture2D>& made, DXGI_FORMAT format) {
        D3D11_TEXTURE2D_DESC d{};
        d.Width = kPictureWidth;
        d.Height = kPictureHeight;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = format;
        d.SampleDesc = {1, 0};
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        ASSERT_EQ(device->CreateTexture2D(&d, nullptr, made.out()), S_OK);
    }

    // The texture's picture, tight, through a surface buffer as Media Foundation maps it.
    Bytes access(ID3D11Texture2D* texture, const Bytes* write = nullptr) {
        // The entry point is looked up at run time in the loaded mfplat. Going through void(*)()
        // keeps this a cast from one function-pointer type to another.
        auto create = reinterpret_cast<decltype(&MFCreateDXGISurfaceBuffer)>(
            reinterpret_cast<void (*)()>(GetProcAddress(mfplat, "MFCreateDXGISurfaceBuffer")));
        Ref<IMFMediaBuffer> buffer;
        EXPECT_EQ(create(__uuidof(ID3D11Texture2D), texture, 0, FALSE, buffer.out()), S_OK);
        BYTE* bytes = nullptr;
        DWORD length = 0;
        buffer->Lock(&bytes, &length, nullptr);
        // Copies at most the smaller of the two lengths, so a picture that does not match the
        // buffer never overruns it. The contents returned afterwards include this write.
        if (write) std::memcpy(bytes, write->data(), std::min<std::size_t>(length, write->size()));
        Bytes copy(bytes, bytes + length);
        buffer->Unlock();
        return copy;
    }

    // Converts as the encoder does; `output` unset leaves the output colour space alone.
    Bytes convert(bool bgra, std::optional<DXGI_COLOR_SPACE_TYPE> output) {
        Ref<ID3D11Texture2D> in, out;
        texture(in, bgra ? DXGI_FORMAT_B8G8R8A8_UNORM : DXGI_FORMAT_R8G8B8A8_UNORM);
        texture(out, DXGI_FORMAT_NV12);
        const Bytes picture = rgb_picture(bgra);
        access(in.p, &picture);
        Ref<ID3D11VideoDevice> video;
        EXPECT_EQ(device->QueryInterface(IID_PPV_ARGS(video.out())), S_OK);
        Ref<ID3D11VideoContext1> video_context;
        EXPECT_EQ(context->QueryInterface(IID_PPV_ARGS(video_context.out())), S_OK);
        // The input and output have the same size and rate, so no scaling or rate conversion takes
        // place.
        D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE, {30, 1}, kPictureWidth, kPictureHeight,
                                                   {30, 1}, kPictureWidth, kPictureHeight, D3D11_VIDEO_USAGE_OPTIMAL_SPEED};
        Ref<ID3D11VideoProcessorEnumerator> enumerator;
        EXPECT_EQ(video->CreateVideoProcessorEnumerator(&content, enumerator.out()), S_OK);
        Ref<ID3D11VideoProcessor> processor;
        EXPECT_EQ(video->CreateVideoProcessor(enumerator.p, 0, processor.out()), S_OK);
        const RECT whole{0, 0, kPictureWidth, kPictureHeight};
        video_context->VideoProcessorSetStreamFrameFormat(processor.p, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
        video_context->VideoProcessorSetStreamSourceRect(processor.p, 0, TRUE, &whole);
        video_context->VideoProcessorSetStreamDestRect(processor.p, 0, TRUE, &whole);
        video_context->VideoProcessorSetOutputTargetRect(processor.p, TRUE, &whole);
        // Automatic processing is turned off so that no extra filtering changes the pixels being
        // compared.
        video_context->VideoProcessorSetStreamAutoProcessingMode(processor.p, 0, FALSE);
        video_context->VideoProcessorSetStreamColorSpace1(processor.p, 0, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
        if (output) video_context->VideoProcessorSetOutputColorSpace1(processor.p, *output);
        D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_desc{};
        in_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
        Ref<ID3D11VideoProcessorInputView> in_view;
        EXPECT_EQ(video->CreateVideoProcessorInputView(in.p, enumerator.p, &in_desc, in_view.out()), S_OK);
        D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out_desc{};
        out_desc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
        Ref<ID3D11VideoProcessorOutputView> out_view;
        EXPECT_EQ(video->CreateVideoProcessorOutputView(out.p, enumerator.p, &out_desc, out_view.out()), S_OK);
        D3D11_VIDEO_PROCESSOR_STREAM stream{};
        stream.Enable = TRUE;
        stream.pInputSurface = in_view.p;
        // Output frame 0, one stream.
        EXPECT_EQ(video_context->VideoProcessorBlt(processor.p, out_view.p, 0, 1, &stream), S_OK);
        return access(out.p);
    }

    HMODULE mfplat = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    Ref<ID3D11Device> device;
    Ref<ID3D11DeviceContext> context;
};

TEST_F(VideoProcessorTest, ConvertsAsSwscaleInTheColourSpaceGiven) {
    struct Case {
        const char* label;
        bool bgra;
        std::optional<DXGI_COLOR_SPACE_TYPE> output;
        const char* same_as;   // swscale's matrix the result matches
        const char* not_as;    // and the one it must not match
    };
    const Case cases[] = {
        {"BGRA into BT.709", true, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709, "bt709", "bt601"},
        {"RGBA into BT.709", false, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709, "bt709", "bt601"},
        {"BGRA into BT.601", true, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601, "bt601", "bt709"},
        {"no output colour space set", true, std::nullopt, "bt601", "bt709"},
    };
    // NV12 holds a full-size Y plane of 128 * 72 = 9216 bytes, followed by interleaved chroma at
    // half that size, 4608 bytes, for 13824 in all.
    const std::size_t luma = kPictureWidth * kPictureHeight;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes ours = convert(c.bgra, c.output);
        const Bytes same = swscale_nv12(rgb_picture(c.bgra), c.bgra, c.same_as);
        const Bytes other = swscale_nv12(rgb_picture(c.bgra), c.bgra, c.not_as);
        ASSERT_EQ(ours.size(), luma * 3 / 2);
        ASSERT_EQ(same.size(), ours.size());
        ASSERT_EQ(other.size(), ours.size());
        // The Y plane must be close to the expected matrix's result (above 45 dB), and the chroma
        // that follows must be above 35 dB.
        EXPECT_GT(psnr(ours, same, 0, luma), 45.0);
        EXPECT_GT(psnr(ours, same, luma, luma / 2), 35.0);
        // The luma measured against the other matrix must fall below 35 dB, so a result that
        // happens to fit both matrices cannot pass.
        EXPECT_LT(psnr(ours, other, 0, luma), 35.0) << "the other matrix's luma";
    }
}

}  // namespace
