// The watch's per-frame pacing work at 60 frames a second with a full queue:
// Pacer::observe and Pacer::estimate over full 2 s and 60 s windows, then the
// push and both trims of a queue of 13 read-back pictures (the budget at 60
// frames a second), in ns per frame. Buffers come from and go back to the pool,
// as in steady playback.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "plugin/decode/d3d11/payload_pool.h"
#include "plugin/decode/d3d11/pooled_picture.h"
#include "plugin/source/queue/frame_queue.h"
#include "plugin/source/queue/frame_queue_trims.h"
#include "protocol/pacing/pacer.h"

namespace {

using namespace corvantine;
using namespace corvantine::plugin;

constexpr std::size_t kBudget = 13;
constexpr std::uint64_t kInterval = 16'667;

struct Stream {
    protocol::Pacer pacer{protocol::Pacer::frame_interval_us(60)};
    PayloadPoolHandle pool = std::make_shared<PayloadPool>();
    FrameQueue queue;
    std::optional<TimingLog> no_log;
    std::mt19937_64 random{7};
    std::uint64_t now = 1'814'400'000'000;  // three weeks of OBS uptime
    std::uint64_t last_due = 0;
    std::uint32_t seq = 0;

    // One decoded frame: arrival jitter up to 4 ms, and a 250 ms stall every 30 s
    // that keeps the delay at its cap, so 12 or 13 pictures wait; capture times
    // on the camera's clock.
    void frame() {
        now += kInterval - 2'000 + random() % 4'000 + (seq % 1'800 == 0 ? 250'000 : 0);
        const std::uint64_t capture = 40'000'000'000 + std::uint64_t{seq} * kInterval;
        pacer.observe(now, static_cast<std::int64_t>(now - capture));
        const std::int64_t delay = *pacer.estimate();
        const std::uint64_t due = std::max({last_due, now, capture + static_cast<std::uint64_t>(delay)});
        last_due = due;

        PooledPicture picture(pool, decoder::DecodedPicture{}, 1920, 1080);
        PictureBytes bytes = pool->take();
        bytes.resize(64);
        picture.become_bytes(std::move(bytes));
        FrameTiming timing;
        timing.seq = seq++;
        timing.capture_us = capture;
        timing.decoded_us = now;
        timing.due_us = due;
        queue.push_back(QueuedFrame{std::move(picture), timing});
        // Due after now in the output: none here, so the room is the whole budget.
        trim_late_head(queue, now, no_log);
        trim_smallest_gaps(queue, kBudget, no_log);
    }
};

void BM_PaceAndTrimAt60Fps(benchmark::State& state) {
    Stream stream;
    // A minute of arrivals fills both windows; the queue fills as nothing is handed over.
    for (int i = 0; i < 3'600; ++i) stream.frame();
    for (auto _ : state) {
        stream.frame();
        benchmark::DoNotOptimize(stream.queue.size());
    }
    state.counters["queue"] = static_cast<double>(stream.queue.size());
    state.counters["delay_us"] = static_cast<double>(stream.pacer.delay());
}
BENCHMARK(BM_PaceAndTrimAt60Fps);

void BM_ObserveAndEstimateAt60Fps(benchmark::State& state) {
    protocol::Pacer pacer(protocol::Pacer::frame_interval_us(60));
    std::uint64_t now = 1'814'400'000'000;
    std::mt19937_64 random(7);
    std::int64_t sum = 0;
    for (auto _ : state) {
        now += kInterval - 2'000 + random() % 4'000;
        pacer.observe(now, static_cast<std::int64_t>(random() % 5'000));
        sum += *pacer.estimate();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ObserveAndEstimateAt60Fps);

}  // namespace
