// The camera sender's goals: against a hub that reads slower than the encoder
// writes (60 fps at up to 10 Mbit/s, the hub taking 1 MB/s), the rate falls so
// that no more than 250 ms of video waits in the queue; and push_frame of a
// 500 KB key frame holds the state's lock only for one copy of it.
// Run on two cores: taskset -c 0,1 build/main/bench/camera_sender_bench

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/standin_process.h"
#include "protocol/sender/camera_sender.h"
#include "protocol/sender/sender_state.h"
#include "protocol/timing/now_us.h"

namespace {

using namespace corvantine::protocol;
using corvantine::test::StandinProcess;

StreamConfig stream_config() {
    StreamConfig config;
    config.width = 1920;
    config.height = 1080;
    config.fps = 60;
    config.record = {1, 2, 3, 4};
    return config;
}

void BM_PushKeyFrameLockHold(benchmark::State& state) {
    SenderConfig config;
    config.camera_name = "OBS";
    SenderState sender(config);
    sender.stream_config = stream_config();
    sender.stream.emplace();
    start_stream(*sender.stream, 1, *sender.stream_config);
    const std::vector<std::uint8_t> payload(500'000, 0x26);
    std::uint64_t now = 10'000'000;
    for (auto _ : state) {
        {
            std::lock_guard guard(sender.lock);
            sender.push_frame({payload, now, now, 16'666, 0, true}, now);
        }
        state.PauseTiming();
        sender.stream->outgoing.clear();  // as the writer takes it
        sender.stream->queued_media_us = 0;
        now += 16'666;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_PushKeyFrameLockHold)->Unit(benchmark::kMicrosecond);

std::uint64_t monotonic_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An encoder that follows the sender's target rate: each picture is a 60th of
// a second of it; a key frame every two seconds and whenever one is asked for.
void BM_SlowHubAt60fps(benchmark::State& state) {
    constexpr int kSeconds = 10;
    constexpr std::uint32_t kFrameUs = 16'666;
    for (auto _ : state) {
        StandinProcess hub(nlohmann::json{
            {"ingest", {{{"read_rate", 1'000'000}, {"recv_buffer", 65'536}, {"gaps_allowed", true}}}}});
        SenderConfig config;
        config.camera_id = "bench";
        config.device_label = "OBS";
        config.camera_name = "OBS";
        auto spawned = CameraSender::spawn(config);
        if (!spawned) {
            state.SkipWithError(spawned.error().c_str());
            return;
        }
        CameraSender& sender = *spawned;
        sender.set_stream_config(stream_config());
        sender.set_hub_pairing({"127.0.0.1:" + std::to_string(hub.port()), std::nullopt, std::nullopt});
        while (!sender.status().streaming) std::this_thread::sleep_for(std::chrono::milliseconds(5));

        std::vector<std::uint32_t> rates;
        std::uint32_t largest_queue_us = 0;
        std::uint64_t dropped = 0;
        std::uint32_t last_dropped = 0;
        std::uint32_t epoch = sender.status().epoch;
        bool want_key = true;
        std::uint64_t pushed = 0;
        const double cpu_before = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        auto due = start;
        for (int frame = 0; frame < kSeconds * 60; ++frame) {
            std::this_thread::sleep_until(due);
            due += std::chrono::microseconds(kFrameUs);
            const SenderStatus status = sender.status();
            if (status.epoch != epoch) {
                epoch = status.epoch;
                last_dropped = 0;
            }
            dropped += status.dropped_frames - std::min(last_dropped, status.dropped_frames);
            last_dropped = status.dropped_frames;
            largest_queue_us = std::max(largest_queue_us, status.queued_media_us);
            want_key = want_key || status.key_frame_wanted || frame % 120 == 0;
            if (frame % 60 == 0) rates.push_back(status.rate);
            const std::size_t bytes = status.rate / 60 / 8 * (want_key ? 3 : 1);
            const std::vector<std::uint8_t> payload(bytes, want_key ? 0x26 : 0x02);
            const std::uint64_t capture = monotonic_us();  // the stand-in's clock, for the latency
            sender.push_frame({payload, capture, now_us(), kFrameUs, 0, want_key});
            want_key = false;
            ++pushed;
        }
        const double cpu = cpu_seconds() - cpu_before;
        const SenderStatus last = sender.status();
        dropped += last.dropped_frames - std::min(last_dropped, last.dropped_frames);
        largest_queue_us = std::max(largest_queue_us, last.queued_media_us);
        sender.stop();

        // Push-to-receipt latency of every picture the hub read during the run.
        std::vector<std::uint64_t> latencies;
        while (auto record = hub.next_record(std::chrono::milliseconds(300))) {
            if ((*record)["event"] != "ingest-frame" || !(*record).contains("message")) continue;
            const auto& message = (*record)["message"];
            if (message["type"] != "frame") continue;
            latencies.push_back((*record)["at_us"].get<std::uint64_t>() - message["capture_us"].get<std::uint64_t>());
        }
        std::sort(latencies.begin(), latencies.end());
        auto percentile = [&](double p) {
            return latencies.empty() ? 0.0 : static_cast<double>(latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]);
        };
        std::fprintf(stderr, "rate each second (bit/s):");
        for (std::uint32_t rate : rates) std::fprintf(stderr, " %u", rate);
        std::fprintf(stderr, "\n");
        state.counters["final_rate_bps"] = static_cast<double>(rates.back());
        state.counters["largest_queue_ms"] = largest_queue_us / 1000.0;
        state.counters["dropped_frames"] = static_cast<double>(dropped);
        state.counters["received_frames"] = static_cast<double>(latencies.size());
        state.counters["latency_p50_ms"] = percentile(0.5) / 1000.0;
        state.counters["latency_p95_ms"] = percentile(0.95) / 1000.0;
        state.counters["cpu_us_per_frame"] = cpu * 1e6 / static_cast<double>(pushed);
    }
}
BENCHMARK(BM_SlowHubAt60fps)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
