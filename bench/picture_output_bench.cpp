// The picture path's costs, in one run:
// - the tight NV12 copy of a 1080p picture out of mapped planes, beside one
//   memcpy of its bytes (BM_Memcpy1080p), all in the cache; goal: at most
//   1.25 x BM_Memcpy1080p's time in the same run ("x_memcpy" is the copy's
//   speed as a fraction of the best of a few memcpy rounds);
// - the same copy as the camera road makes it, out of planes no cache holds
//   into the pool's buffers in turn: the read-back's CPU time per picture on a
//   real machine, whose card writes the staging texture in memory;
// - the hand-off's pick, and the OBS tick with a 1080p picture due, with the
//   heap allocations it makes (goal: none).
//
// libobs needs an X display: run under xvfb-run -a.

#include <benchmark/benchmark.h>
#include <obs.h>
#include <util/platform.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "allocation_count.h"
#include "bench_measure.h"
#include "obs_bench_source.h"
#include "plugin/decode/d3d11/camera_decoder.h"
#include "plugin/decode/d3d11/picture_output.h"
#include "plugin/handoff/handoff.h"

namespace {

using namespace corvantine::plugin;

constexpr std::size_t kWidth = 1920, kHeight = 1080, kPitch = 2048, kTextureRows = 1152;
constexpr std::size_t kPictureBytes = kWidth * kHeight * 3 / 2;

std::vector<std::uint8_t> mapped_planes() {
    std::vector<std::uint8_t> bytes(kPitch * kTextureRows * 3 / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 >> 4);
    return bytes;
}

void BM_CopyNv12Planes1080p(benchmark::State& state) {
    const auto mapped = mapped_planes();
    const std::size_t y_length = kPitch * kTextureRows;
    const corvantine::decoder::PlaneView y{{mapped.data(), y_length}, kPitch};
    const corvantine::decoder::PlaneView uv{{mapped.data() + y_length, y_length / 2}, kPitch};
    PictureBytes buffer;
    if (!copy_nv12_planes(y, uv, kWidth, kHeight, buffer)) state.SkipWithError("the planes were refused");
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        const bool copied = copy_nv12_planes(y, uv, kWidth, kHeight, buffer);
        benchmark::DoNotOptimize(copied);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    measure.finish(kPictureBytes);
}
BENCHMARK(BM_CopyNv12Planes1080p);

// Each picture out of another staging texture, in turn through more of them
// than the last-level cache holds, into the next of six pooled buffers that
// keep their size: the stores and loads of a picture the CPU last saw long ago.
void BM_CopyNv12Planes1080pFromMemory(benchmark::State& state) {
    constexpr std::size_t kStagingTextures = 32;  // 113 MB
    const std::size_t y_length = kPitch * kTextureRows;
    std::vector<std::vector<std::uint8_t>> staging(kStagingTextures, mapped_planes());
    std::vector<PictureBytes> pool(6, PictureBytes(kPictureBytes));
    std::size_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::vector<std::uint8_t>& mapped = staging[next % kStagingTextures];
        const corvantine::decoder::PlaneView y{{mapped.data(), y_length}, kPitch};
        const corvantine::decoder::PlaneView uv{{mapped.data() + y_length, y_length / 2}, kPitch};
        PictureBytes& buffer = pool[next % pool.size()];
        const bool copied = copy_nv12_planes(y, uv, kWidth, kHeight, buffer);
        benchmark::DoNotOptimize(copied);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
        ++next;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPictureBytes));
    // What one 1080p60 stream's copies take of a core.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["pct_of_a_core_at_60fps"] = 100.0 * 60.0 * seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CopyNv12Planes1080pFromMemory);

void BM_Memcpy1080p(benchmark::State& state) {
    const auto mapped = mapped_planes();
    std::vector<std::uint8_t> out(kPictureBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), mapped.data(), kPictureBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPictureBytes));
}
BENCHMARK(BM_Memcpy1080p);

// One picture queued and picked per tick at 60 frames a second, its buffer
// coming back as a spare; the time is that of queue and pick together.
void BM_QueueAndPick(benchmark::State& state) {
    Handoff handoff(16'667);
    HandoffEntry entry{PictureBuffer{PictureBytes(64), 8, 8}, 0, 0, false};
    std::uint64_t tick = 1'000'000;
    for (auto _ : state) {
        entry.due_us = tick;
        handoff.queue(entry);
        auto picked = handoff.pick(tick, 16'667);
        benchmark::DoNotOptimize(picked);
        entry = std::move(*picked);
        tick += 16'667;
    }
}
BENCHMARK(BM_QueueAndPick);

// A late tick: four waiting, the one of this tick third, the two before it
// dropped; then the last drained. The time covers the queueing of the four,
// the pick, the drain and the collection of spares and records.
void BM_LateTickAmongFour(benchmark::State& state) {
    Handoff handoff(16'667);
    std::uint64_t tick = 1'000'000;
    std::vector<PictureBuffer> spares;
    std::vector<OutputRecord> records;
    spares.reserve(8);
    records.reserve(64);
    for (int i = 0; i < 4; ++i) spares.push_back(PictureBuffer{PictureBytes(64), 8, 8});
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < 4; ++i) {
            HandoffEntry e{std::move(spares.back()), i, tick - 20'000 + i * 8'000, false};
            spares.pop_back();
            handoff.queue(e);
        }
        auto picked = handoff.pick(tick, 16'667);
        benchmark::DoNotOptimize(picked);
        handoff.drain();
        spares.push_back(std::move(picked->picture));
        handoff.collect(spares, records);
        records.clear();
        tick += 16'667;
    }
}
BENCHMARK(BM_LateTickAmongFour);

// What OBS's tick measured of its own call, for the benchmark's thread.
struct TickProbe {
    PictureOutput* output = nullptr;
    std::mutex lock;
    std::condition_variable measured;
    std::uint64_t ticks = 0;
    double seconds = 0;
    std::size_t allocations = 0;
};

void measured_tick(void* param, float) {
    auto* probe = static_cast<TickProbe*>(param);
    const std::size_t before = corvantine::bench::thread_allocation_count();
    const auto start = std::chrono::steady_clock::now();
    output_due_picture(*probe->output, obs_get_video_frame_time(), obs_get_frame_interval_ns());
    const auto spent = std::chrono::steady_clock::now() - start;
    const std::size_t allocations = corvantine::bench::thread_allocation_count() - before;
    std::lock_guard<std::mutex> hold(probe->lock);
    probe->seconds = std::chrono::duration<double>(spent).count();
    probe->allocations = allocations;
    ++probe->ticks;
    probe->measured.notify_all();
}

// OBS's own tick with a 1080p picture due at it: the pick, the frame handed to
// OBS (whose copy of the pixels is most of the time), the record and the
// spare. Timed inside the tick callback on OBS's thread; the worker's side
// (queueing the picture again, collecting) is not timed.
void BM_Tick1080p(benchmark::State& state) {
    obs_source_t* source = corvantine::bench::obs_bench_source();
    if (source == nullptr) {
        state.SkipWithError("libobs did not start (it needs an X display: xvfb-run -a)");
        return;
    }
    PictureOutput output(source, obs_get_frame_interval_ns() / 1000);
    TickProbe probe;
    probe.output = &output;
    std::vector<PictureBuffer> spares;
    std::vector<OutputRecord> records;
    spares.reserve(8);
    records.reserve(64);
    spares.push_back(PictureBuffer{PictureBytes(kPictureBytes, 128), kWidth, kHeight});
    obs_add_tick_callback(measured_tick, &probe);
    std::size_t allocations = 0;
    for (auto _ : state) {
        if (spares.empty() ||
            queue_decoded_picture(output, 0, os_gettime_ns() / 1000, false, std::move(spares.back()))) {
            state.SkipWithError("the picture did not come back");
            break;
        }
        spares.pop_back();
        // The tick that shows it, and its measurement.
        for (;;) {
            std::unique_lock<std::mutex> hold(probe.lock);
            const std::uint64_t seen = probe.ticks;
            probe.measured.wait(hold, [&] { return probe.ticks > seen; });
            hold.unlock();
            collect_output_reports(output, spares, records);
            if (!records.empty()) break;
        }
        records.clear();
        std::lock_guard<std::mutex> hold(probe.lock);
        state.SetIterationTime(probe.seconds);
        allocations += probe.allocations;
    }
    obs_remove_tick_callback(measured_tick, &probe);
    state.counters["allocations_per_tick"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Tick1080p)->UseManualTime()->Iterations(240)->Unit(benchmark::kMicrosecond);

}  // namespace
