// The hardware HEVC encoder on the simulated adapter, 1080p pictures from
// OBS's shared textures. "EncodePicture": the worker's CPU per picture handed
// in (the transform's own encoding runs on its thread and is not counted) and
// its allocations, the system's own as "allocs" and the simulated device's and
// Media Foundation's as "platform_allocs". "HandInToPush": from handing a
// picture in to its push to the sender, which includes the stand-in
// transform's libx265 encoding of the picture.

#include <benchmark/benchmark.h>

#include <d3d11.h>
#include <dxgi.h>

#include <corvantine_platform/video_device.h>
#include <corvantine_platform/video_encoder.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include "bench_measure.h"
#include "plugin/send/encode/encoder_parts.h"
#include "plugin/send/encode/hevc_encoder.h"
#include "protocol/timing/now_us.h"

namespace {

namespace cp = corvantine_platform;
using namespace corvantine;

constexpr LUID kLuid = {0x77, 0};

// OBS's device and the three shared textures, each holding a picture.
struct ObsTextures {
    ComRef<ID3D11Device> device;
    ComRef<ID3D11DeviceContext> context;
    std::array<ComRef<ID3D11Texture2D>, 3> textures;
    std::array<ComRef<IDXGIKeyedMutex>, 3> mutexes;
    send::SharedTextures shared;
    bool ok = false;

    ObsTextures() {
        ComRef<IDXGIFactory1> factory;
        if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.put())))) return;
        ComRef<IDXGIAdapter1> adapter;
        if (FAILED(factory->EnumAdapters1(0, adapter.put()))) return;
        if (FAILED(D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                     nullptr, 0, D3D11_SDK_VERSION, device.put(), nullptr, context.put()))) {
            return;
        }
        shared.adapter_luid = kLuid.LowPart;
        D3D11_TEXTURE2D_DESC d{};
        d.Width = 1920;
        d.Height = 1080;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        d.SampleDesc = {1, 0};
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        d.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
        for (std::size_t i = 0; i < 3; ++i) {
            if (FAILED(device->CreateTexture2D(&d, nullptr, textures[i].put()))) return;
            auto resource = textures[i].query<IDXGIResource>();
            HANDLE handle = nullptr;
            if (!resource || FAILED(resource->GetSharedHandle(&handle))) return;
            shared.handles[i] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
            mutexes[i] = textures[i].query<IDXGIKeyedMutex>();
            if (!mutexes[i]) return;
        }
        ok = true;
    }

    // Gives texture i to the encoder again, as OBS's next draw does.
    bool hand_over(send::TextureExchange& exchange, std::size_t i) {
        if (mutexes[i]->AcquireSync(0, 0) != S_OK) return false;
        exchange.busy[i] = true;
        return mutexes[i]->ReleaseSync(1) == S_OK;
    }
};

struct Rig {
    std::unique_ptr<ObsTextures> obs;
    std::shared_ptr<send::TextureExchange> exchange = std::make_shared<send::TextureExchange>();
    std::shared_ptr<send::SenderLink> link;
    std::optional<send::HevcEncoder> encoder;
    std::string error;

    Rig() {
        cp::set_adapters({cp::hevc_adapter(L"GPU", kLuid)});
        cp::set_hardware_encoders({{kLuid, L"VEN_10DE", L"Encoder"}});
        cp::set_encoder_faults({});
        obs = std::make_unique<ObsTextures>();
        if (!obs->ok) {
            error = "no OBS textures";
            return;
        }
        exchange->set_textures(obs->shared);
        protocol::SenderConfig config;
        config.camera_id = "3f0c9a2e-uuid";
        config.device_label = "OBS";
        config.camera_name = "Bench";
        auto sender = protocol::CameraSender::spawn(config);
        if (!sender) {
            error = sender.error();
            return;
        }
        link = std::make_shared<send::SenderLink>(std::move(*sender));
        link->exchange = exchange;
        link->fps = 60;
        auto opened = send::open_hevc_encoder(link, 60, 6'000'000);
        if (!opened) {
            error = opened.error();
            return;
        }
        encoder.emplace(std::move(*opened));
    }

    std::uint64_t pending() {
        auto& feed = *encoder->parts().feed;
        std::lock_guard<std::mutex> hold(feed.lock);
        return feed.pending;
    }
    void wait_empty() {
        while (pending() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

void BM_EncodePicture(benchmark::State& state) {
    Rig rig;
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    std::uint64_t n = 0;
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        state.PauseTiming();
        rig.wait_empty();
        const std::size_t slot = n % 3;
        if (!rig.obs->hand_over(*rig.exchange, slot)) state.SkipWithError("OBS's texture was not free");
        state.ResumeTiming();
        auto sent = send::encode_picture(*rig.encoder, slot, protocol::now_us(), n == 0);
        if (!sent || !*sent) state.SkipWithError("the picture was not taken");
        ++n;
    }
    measure.finish(0, true);
}
BENCHMARK(BM_EncodePicture)->Unit(benchmark::kMicrosecond)->Iterations(60);

// The simulated device's share of a picture: the same copy and conversion
// calls on the encoder's own device, which a real adapter does on the GPU.
void BM_SimulatedCopyAndConvert(benchmark::State& state) {
    Rig rig;
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    send::EncoderParts& parts = rig.encoder->parts();
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = parts.input_view.get();
    // A picture of the same kind outside OBS's keyed mutexes.
    D3D11_TEXTURE2D_DESC d{};
    parts.input_texture->GetDesc(&d);
    ComRef<ID3D11Texture2D> source;
    if (FAILED(parts.device->CreateTexture2D(&d, nullptr, source.put()))) {
        state.SkipWithError("no texture");
        return;
    }
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        // The device is shared with the encoder transform: its lock is held, as the worker holds it.
        parts.multithread->Enter();
        parts.context->CopyResource(parts.input_texture.get(), source.get());
        const HRESULT converted = parts.video_context->VideoProcessorBlt(parts.processor.get(),
                                                                         parts.nv12_views[0].get(), 0, 1, &stream);
        parts.multithread->Leave();
        if (FAILED(converted)) state.SkipWithError("the conversion failed");
    }
    measure.finish(0, true);
}
BENCHMARK(BM_SimulatedCopyAndConvert)->Unit(benchmark::kMicrosecond)->Iterations(60);

void BM_HandInToPush(benchmark::State& state) {
    Rig rig;
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        rig.wait_empty();
        const std::size_t slot = n % 3;
        if (!rig.obs->hand_over(*rig.exchange, slot)) state.SkipWithError("OBS's texture was not free");
        rig.link->encoder_delivered = false;
        const auto start = std::chrono::steady_clock::now();
        auto sent = send::encode_picture(*rig.encoder, slot, protocol::now_us(), n == 0);
        if (!sent || !*sent) state.SkipWithError("the picture was not taken");
        while (!rig.link->encoder_delivered.load()) std::this_thread::yield();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++n;
    }
}
BENCHMARK(BM_HandInToPush)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

}  // namespace
