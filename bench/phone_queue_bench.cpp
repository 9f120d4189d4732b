// How soon a watcher waiting in its phone queue's pop has the message the link
// pushed: one link thread pushes one shared message into each of 1 or 4 queues,
// each popped by a watcher thread of its own that was parked in the pop. The
// time of an iteration is from the push until the last watcher has it;
// p50_us and p99_us are its median and 99th percentile, first_us the mean time
// until the first watcher has it.
// Run on two cores: taskset -c 0,1 build/main/bench/phone_queue_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bench_measure.h"
#include "common/thread_name.h"
#include "plugin/direct/phone_queue.h"

namespace {

using corvantine::plugin::PhoneMessage;
using corvantine::plugin::PhoneQueue;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Watcher {
    PhoneQueue queue{true};
    std::atomic<std::uint64_t> parked{0};   // turns it has begun to wait for
    std::atomic<std::int64_t> woke_ns{0};   // when the last pop handed it a message
    std::atomic<std::uint64_t> taken{0};    // messages popped
    std::thread thread;
};

void BM_PhoneQueueWake(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<Watcher>> watchers;
    const PhoneMessage configuration = std::make_shared<const std::vector<std::uint8_t>>(64, 1);
    const PhoneMessage frame = std::make_shared<const std::vector<std::uint8_t>>(20'000, 2);
    for (std::size_t i = 0; i < count; ++i) {
        auto w = std::make_unique<Watcher>();
        // Past its first entries, the queue takes every push.
        w->queue.push_frame(configuration, frame, true);
        w->queue.pop(0);
        w->queue.pop(0);
        Watcher* raw = w.get();
        raw->thread = std::thread([raw] {
            corvantine::name_this_thread("corvantine-camera");
            for (std::uint64_t turn = 1;; ++turn) {
                raw->parked.store(turn);
                const auto popped = raw->queue.pop(10'000'000);
                if (popped.closed) return;
                if (!popped.message) continue;
                raw->woke_ns.store(now_ns());
                raw->taken.fetch_add(1);
            }
        });
        watchers.push_back(std::move(w));
    }
    std::vector<double> lasts;
    lasts.reserve(1 << 16);
    double first_sum = 0;
    std::uint64_t turn = 0;
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        ++turn;
        for (auto& w : watchers) {
            while (w->parked.load() < turn) std::this_thread::yield();
        }
        // Long enough for every watcher to be asleep in its wait.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::int64_t pushed = now_ns();
        for (auto& w : watchers) w->queue.push(frame);
        for (auto& w : watchers) {
            while (w->taken.load() < turn) std::this_thread::yield();
        }
        std::int64_t first = INT64_MAX, last = 0;
        for (auto& w : watchers) {
            first = std::min(first, w->woke_ns.load());
            last = std::max(last, w->woke_ns.load());
        }
        const double last_s = static_cast<double>(last - pushed) * 1e-9;
        state.SetIterationTime(last_s);
        if (lasts.size() < lasts.capacity()) lasts.push_back(last_s * 1e6);
        first_sum += static_cast<double>(first - pushed) * 1e-3;
    }
    measure.finish(0);
    for (auto& w : watchers) w->queue.close();
    for (auto& w : watchers) w->thread.join();
    std::sort(lasts.begin(), lasts.end());
    if (!lasts.empty()) {
        state.counters["p50_us"] = lasts[lasts.size() / 2];
        state.counters["p99_us"] = lasts[std::min(lasts.size() - 1, lasts.size() * 99 / 100)];
        state.counters["first_us"] = first_sum / static_cast<double>(state.iterations());
    }
    state.counters["watchers"] = static_cast<double>(count);
}
BENCHMARK(BM_PhoneQueueWake)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
