// The simulated video processor's conversion of one 1080p BGRA picture into
// NV12, in the colour spaces the encoder sets (full-range sRGB into BT.709
// studio range), on the calling thread: a GPU's work, which the stand-in does
// on its caller's core. Against memcpy of the picture's BGRA bytes in the same
// run ("x_memcpy", "x_memcpy_cpu"); goal: at most 5 ms a picture on one core.
// Run pinned to one core: taskset -c 0 build/main/bench/video_processor_bench

#include <benchmark/benchmark.h>

#include <d3d11.h>
#include <d3d11_1.h>
#include <dxgi.h>

#include <corvantine_platform/video_device.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench_measure.h"
#include "common/com_ref.h"

namespace {

using corvantine::ComRef;

constexpr UINT kWidth = 1920, kHeight = 1080;

D3D11_TEXTURE2D_DESC picture_desc(DXGI_FORMAT format, D3D11_USAGE usage) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = kWidth;
    d.Height = kHeight;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = format;
    d.SampleDesc = {1, 0};
    d.Usage = usage;
    if (usage == D3D11_USAGE_STAGING) {
        d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    } else {
        d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    }
    return d;
}

// A device, a BGRA picture of bars and gradients, and the processor set up as the encoder sets it.
struct Converter {
    ComRef<ID3D11Device> device;
    ComRef<ID3D11DeviceContext> context;
    ComRef<ID3D11VideoContext1> video_context;
    ComRef<ID3D11VideoProcessor> processor;
    ComRef<ID3D11VideoProcessorInputView> input_view;
    ComRef<ID3D11VideoProcessorOutputView> output_view;
    std::string error;

    Converter() {
        corvantine_platform::set_adapters({corvantine_platform::hevc_adapter(L"GPU", {0x77, 0})});
        ComRef<IDXGIFactory1> factory;
        ComRef<IDXGIAdapter1> adapter;
        if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.put()))) ||
            FAILED(factory->EnumAdapters1(0, adapter.put())) ||
            FAILED(D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                     D3D11_CREATE_DEVICE_VIDEO_SUPPORT | D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                     D3D11_SDK_VERSION, device.put(), nullptr, context.put()))) {
            error = "no device";
            return;
        }
        ComRef<ID3D11Texture2D> staging, input, output;
        D3D11_TEXTURE2D_DESC d = picture_desc(DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING);
        if (FAILED(device->CreateTexture2D(&d, nullptr, staging.put()))) {
            error = "no staging texture";
            return;
        }
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (FAILED(context->Map(staging.get(), 0, D3D11_MAP_WRITE, 0, &mapped))) {
            error = "the staging texture does not map";
            return;
        }
        for (UINT y = 0; y < kHeight; ++y) {
            auto* row = static_cast<std::uint8_t*>(mapped.pData) + std::size_t{y} * mapped.RowPitch;
            for (UINT x = 0; x < kWidth; ++x) {
                const UINT bar = (x / 240) % 8;
                const bool top = y < kHeight / 2;
                row[x * 4 + 0] = static_cast<std::uint8_t>(top ? (bar & 4 ? 235 : 20) : 255 - (x / 8) % 256);
                row[x * 4 + 1] = static_cast<std::uint8_t>(top ? (bar & 2 ? 235 : 20) : y * 255 / kHeight);
                row[x * 4 + 2] = static_cast<std::uint8_t>(top ? (bar & 1 ? 235 : 20) : (x / 8) % 256);
                row[x * 4 + 3] = 255;
            }
        }
        context->Unmap(staging.get(), 0);
        d = picture_desc(DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT);
        D3D11_TEXTURE2D_DESC nv12 = picture_desc(DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT);
        if (FAILED(device->CreateTexture2D(&d, nullptr, input.put())) ||
            FAILED(device->CreateTexture2D(&nv12, nullptr, output.put()))) {
            error = "no picture textures";
            return;
        }
        context->CopyResource(input.get(), staging.get());
        auto video = device.query<ID3D11VideoDevice>();
        video_context = context.query<ID3D11VideoContext1>();
        if (!video || !video_context) {
            error = "no video interfaces";
            return;
        }
        D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE, {30, 1}, kWidth, kHeight,
                                                   {30, 1}, kWidth, kHeight, D3D11_VIDEO_USAGE_OPTIMAL_SPEED};
        ComRef<ID3D11VideoProcessorEnumerator> enumerator;
        D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_desc{};
        in_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
        D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out_desc{};
        out_desc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
        if (FAILED(video->CreateVideoProcessorEnumerator(&content, enumerator.put())) ||
            FAILED(video->CreateVideoProcessor(enumerator.get(), 0, processor.put())) ||
            FAILED(video->CreateVideoProcessorInputView(input.get(), enumerator.get(), &in_desc, input_view.put())) ||
            FAILED(video->CreateVideoProcessorOutputView(output.get(), enumerator.get(), &out_desc,
                                                         output_view.put()))) {
            error = "no video processor";
            return;
        }
        const RECT whole{0, 0, kWidth, kHeight};
        video_context->VideoProcessorSetStreamFrameFormat(processor.get(), 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
        video_context->VideoProcessorSetStreamSourceRect(processor.get(), 0, TRUE, &whole);
        video_context->VideoProcessorSetStreamDestRect(processor.get(), 0, TRUE, &whole);
        video_context->VideoProcessorSetOutputTargetRect(processor.get(), TRUE, &whole);
        video_context->VideoProcessorSetStreamAutoProcessingMode(processor.get(), 0, FALSE);
        video_context->VideoProcessorSetStreamColorSpace1(processor.get(), 0, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
        video_context->VideoProcessorSetOutputColorSpace1(processor.get(), DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
    }
};

void BM_VideoProcessorBlt1080p(benchmark::State& state) {
    Converter converter;
    if (!converter.error.empty()) {
        state.SkipWithError(converter.error.c_str());
        return;
    }
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = converter.input_view.get();
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        if (FAILED(converter.video_context->VideoProcessorBlt(converter.processor.get(), converter.output_view.get(), 0,
                                                              1, &stream))) {
            state.SkipWithError("the conversion failed");
            break;
        }
    }
    measure.finish(std::size_t{kWidth} * kHeight * 4, true);
}
BENCHMARK(BM_VideoProcessorBlt1080p)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
