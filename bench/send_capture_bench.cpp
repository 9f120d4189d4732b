// The send filter's capture callback, once per OBS frame on the graphics thread:
// a 1920x1080 parent drawn into a free shared texture and handed to the worker
// through the ring. Figures: CPU per frame on the calling thread, and heap
// allocations per frame (goal: none), the platform layer's counted apart.
//
// Left out of the time: the stand-in's read-back of libobs's renderer into the
// simulated shared texture, which on Windows is OBS's own texture (switched off
// for the run). Inside it, cheap beside the draw: the worker's pop of the frame
// and the encoder's key 1 / key 0 hand-back on a device of its own, so that each
// frame finds its texture free as in use.
//
// The other renderer's road (OBS not on Direct3D 11) runs the callback on every
// frame as well, and must not allocate either.
//
// libobs needs an X display: run under xvfb-run -a.

#include <benchmark/benchmark.h>

#include <corvantine_platform/obs_graphics.h>
#include <corvantine_platform/video_device.h>
#include <d3d11.h>
#include <dxgi.h>
#include <obs.h>
#include <util/platform.h>

#include <array>
#include <cstdint>
#include <memory>

#include "bench_measure.h"
#include "common/com_ref.h"
#include "obs_bench_source.h"
#include "picture_source.h"
#include "plugin/send/capture/send_capture.h"
#include "plugin/send/filter/send_state.h"

namespace {

using namespace corvantine;

constexpr LUID kObsAdapter = {0x2800, 0};

// The parent, libobs started; null (the benchmark skipped) when it cannot start.
obs_source_t* bench_parent(benchmark::State& state) {
    static obs_source_t* parent = []() -> obs_source_t* {
        if (bench::obs_bench_source() == nullptr) return nullptr;  // starts libobs
        corvantine_platform::set_adapters({corvantine_platform::hevc_adapter(L"OBS's adapter", kObsAdapter)});
        // The capture needs a frame time: OBS's first frame.
        for (int i = 0; i < 1000 && obs_get_video_frame_time() == 0; ++i) os_sleep_ms(10);
        return test::create_picture_source(1920, 1080);
    }();
    if (parent == nullptr) state.SkipWithError("libobs did not start");
    return parent;
}

// The encoder's side of the exchange: the three textures opened on its own
// device, each picture's key 1 taken and key 0 given back.
class EncoderSide {
public:
    bool open(const send::SharedTextures& shared) {
        ComRef<IDXGIFactory1> factory;
        ComRef<IDXGIAdapter1> adapter;
        if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.put()))) ||
            FAILED(factory->EnumAdapters1(0, adapter.put())) ||
            FAILED(D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                     nullptr, 0, D3D11_SDK_VERSION, device_.put(), nullptr, nullptr))) {
            return false;
        }
        for (std::size_t i = 0; i < shared.handles.size(); ++i) {
            ComRef<ID3D11Texture2D> texture;
            if (FAILED(device_->OpenSharedResource(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(shared.handles[i])),
                                                   __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(texture.put())))) {
                return false;
            }
            mutexes_[i] = texture.query<IDXGIKeyedMutex>();
            if (!mutexes_[i]) return false;
        }
        return true;
    }
    bool consume(std::uint64_t slot) {
        IDXGIKeyedMutex* mutex = mutexes_[slot].get();
        return mutex->AcquireSync(1, 0) == S_OK && mutex->ReleaseSync(0) == S_OK;
    }

private:
    ComRef<ID3D11Device> device_;
    std::array<ComRef<IDXGIKeyedMutex>, 3> mutexes_;
};

// One active, sending attachment's capture of the parent, as the worker leaves it.
struct SendingCapture {
    explicit SendingCapture(obs_source_t* parent)
        : state(std::make_shared<send::SendState>(nullptr, "", "", "picture")),
          exchange(std::make_shared<send::TextureExchange>()),
          capture(parent, state) {
        state->active.store(true);
        state->wanted.store(true);
        state->published_exchange.store(exchange);
    }
    ~SendingCapture() {
        obs_enter_graphics();
        release_draw_resources(capture);
        obs_leave_graphics();
    }

    // The graphics thread's call for a new frame time (OBS's own thread is held
    // out of the graphics context, so its frame time stands still).
    void one_frame() {
        capture.last_frame_time = 0;
        send::send_main_rendered(&capture);
    }

    std::shared_ptr<send::SendState> state;
    std::shared_ptr<send::TextureExchange> exchange;
    send::SendCapture capture;
    EncoderSide encoder;
};

void BM_SendCaptureFrame(benchmark::State& state) {
    obs_source_t* parent = bench_parent(state);
    if (parent == nullptr) return;
    corvantine_platform::set_obs_direct3d11(true);
    corvantine_platform::set_obs_read_back(false);
    SendingCapture sending(parent);
    obs_enter_graphics();
    // Warm: the first frame makes the draw resources and the shared textures.
    sending.one_frame();
    const auto first = sending.state->frame_ring.pop();
    const auto textures = sending.exchange->textures();
    bool ok = first && textures && sending.encoder.open(*textures) && sending.encoder.consume(first->texture_slot);
    if (first) sending.exchange->busy[first->texture_slot].store(false);
    if (!ok) state.SkipWithError("the first frame was not captured into a shared texture");

    bench::Measure measure(state);
    for (auto _ : state) {
        if (!ok) break;
        sending.one_frame();
        const auto frame = sending.state->frame_ring.pop();
        if (!frame || !sending.encoder.consume(frame->texture_slot)) {
            state.SkipWithError("a frame was not captured");
            ok = false;
            break;
        }
        sending.exchange->busy[frame->texture_slot].store(false);
    }
    measure.finish(0, true);
    obs_leave_graphics();
    corvantine_platform::set_obs_read_back(true);
}
BENCHMARK(BM_SendCaptureFrame)->Unit(benchmark::kMicrosecond);

void BM_SendCaptureOtherRenderer(benchmark::State& state) {
    obs_source_t* parent = bench_parent(state);
    if (parent == nullptr) return;
    corvantine_platform::set_obs_direct3d11(false);
    SendingCapture sending(parent);
    obs_enter_graphics();
    sending.one_frame();
    if (!sending.state->cannot_draw.load()) state.SkipWithError("the other renderer was not noticed");
    bench::Measure measure(state);
    for (auto _ : state) sending.one_frame();
    measure.finish(0, true);
    obs_leave_graphics();
    corvantine_platform::set_obs_direct3d11(true);
}
BENCHMARK(BM_SendCaptureOtherRenderer)->Unit(benchmark::kMicrosecond);

}  // namespace
