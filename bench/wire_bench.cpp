// Reading and writing each camera link message, in ns. Reading a frame must
// cost the same whatever its payload size: the payload is a view, not a copy.
// Writers reuse one buffer, as the senders do, so nothing is allocated once warm.
// Each reports "allocs" per message; writing a frame, which copies its payload,
// also its speed against memcpy of the message ("x_memcpy").

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_measure.h"
#include "protocol/timing/now_us.h"
#include "protocol/timing/timing_stats.h"
#include "protocol/wire/camera_message.h"
#include "protocol/wire/control_message.h"
#include "protocol/wire/hub_request.h"
#include "protocol/wire/replay_message.h"

namespace {

using namespace corvantine::protocol;
using corvantine::bench::Measure;

Bytes frame_message(std::size_t payload_size) {
    static std::vector<Bytes> payloads;
    payloads.emplace_back(payload_size, 0x5a);
    Bytes out;
    static_cast<void>(CameraMessage::encode(
        MediaFrame{7, Track::Video, true, 1234, 5'000'000, 5'001'000, 16'667, payloads.back()}, out));
    return out;
}

void BM_ReadFrame(benchmark::State& state) {
    const Bytes message = frame_message(static_cast<std::size_t>(state.range(0)));
    Measure measure(state);
    for (auto _ : state) {
        auto read = CameraMessage::decode(message);
        benchmark::DoNotOptimize(read);
    }
    measure.finish(0);
}
BENCHMARK(BM_ReadFrame)->Arg(100)->Arg(1 << 20);

void BM_ReadFrameOnReplaySocket(benchmark::State& state) {
    const Bytes message = frame_message(static_cast<std::size_t>(state.range(0)));
    Measure measure(state);
    for (auto _ : state) {
        auto read = ReplayMessage::decode(message);
        benchmark::DoNotOptimize(read);
    }
    measure.finish(0);
}
BENCHMARK(BM_ReadFrameOnReplaySocket)->Arg(100)->Arg(1 << 20);

// Writing a frame copies its payload into the message once.
void BM_WriteFrame(benchmark::State& state) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    const MediaFrame frame{7, Track::Video, true, 1234, 5'000'000, 5'001'000, 16'667, payload};
    Bytes out;
    Measure measure(state);
    for (auto _ : state) {
        out.clear();
        encode_media_frame(frame, out);
        benchmark::DoNotOptimize(out.data());
    }
    measure.finish(out.size());
}
BENCHMARK(BM_WriteFrame)->Arg(100)->Arg(1 << 20);

std::vector<std::pair<std::string, CameraMessage>> camera_samples() {
    CameraStatus status;
    status.capabilities = 0x80;
    return {
        {"hello", Hello{5, "9f3c2a71-camera", "iPhone 15 Pro", "Platform A main"}},
        {"stream_config", StreamConfig{3, VideoCodec::Hevc, 1920, 1080, 60, Bytes(120, 1),
                                       AudioConfig{48000, 2, {0x11, 0x90}}}},
        {"report", SenderReport{{1, 2, true}, 6000, 8'000'000, 8'000'000, 30'000, 12'000, 0}},
        {"probe", Probe{42, 5'000'000, 41, 4'990'000}},
        {"status", status},
        {"name", CameraMessage::Name{"Platform A main"}},
        {"format", VideoFormat{1920, 1080, true}},
    };
}

std::vector<std::pair<std::string, ControlMessage>> control_samples() {
    using C = ControlMessage;
    return {
        {"probe_answer", C::ProbeAnswer{42, 5'000'000, 5'004'000}},
        {"key_frame_request", C::KeyFrameRequest{}},
        {"bitrate", C::Bitrate{6'000'000}},
        {"receiver_report", C::ReceiverReport{60, 0, 40'000, 55'000, 20'000, Signal::Good}},
        {"command", CameraCommand{9, FloatAndFlag{0.5f, true}}},
        {"name", C::Name{"Platform A main"}},
        {"on_air", C::OnAir{true}},
    };
}

template <class Message>
void register_read_write(const std::string& family, const std::vector<std::pair<std::string, Message>>& samples) {
    for (const auto& sample : samples) {
        const std::string& name = sample.first;
        const Message& message = sample.second;
        Bytes bytes;
        static_cast<void>(Message::encode(message, bytes));
        benchmark::RegisterBenchmark(("BM_Read/" + family + "/" + name).c_str(), [bytes](benchmark::State& state) {
            Measure measure(state);
            for (auto _ : state) {
                auto read = Message::decode(bytes);
                benchmark::DoNotOptimize(read);
            }
            measure.finish(0);
        });
        benchmark::RegisterBenchmark(("BM_Write/" + family + "/" + name).c_str(), [message](benchmark::State& state) {
            Bytes out;
            Measure measure(state);
            for (auto _ : state) {
                out.clear();
                static_cast<void>(Message::encode(message, out));
                benchmark::DoNotOptimize(out.data());
            }
            measure.finish(0);
        });
    }
}

void register_hub_writes() {
    const std::pair<const char*, HubRequest> samples[] = {
        {"on_air", HubRequest::OnAir{true}},
        {"clip_ready", HubRequest::ClipReady{7}},
        {"clip_done", HubRequest::ClipDone{7}},
    };
    for (const auto& [name, request] : samples) {
        benchmark::RegisterBenchmark((std::string("BM_Write/hub/") + name).c_str(), [request](benchmark::State& state) {
            Bytes out;
            Measure measure(state);
            for (auto _ : state) {
                out.clear();
                HubRequest::encode(request, out);
                benchmark::DoNotOptimize(out.data());
            }
            measure.finish(0);
        });
    }
}

void register_replay_reads() {
    Bytes clip_start = {0xc8, 1, 0, 0, 0};
    clip_start.resize(22, 0);
    clip_start[21] = 50;
    const std::pair<const char*, Bytes> samples[] = {
        {"clip_start", clip_start},
        {"play", {0xc9, 1, 0, 0, 0}},
        {"end", {0xca, 1, 0, 0, 0}},
    };
    for (const auto& [name, bytes] : samples) {
        benchmark::RegisterBenchmark((std::string("BM_Read/replay/") + name).c_str(), [bytes](benchmark::State& state) {
            Measure measure(state);
            for (auto _ : state) {
                auto read = ReplayMessage::decode(bytes);
                benchmark::DoNotOptimize(read);
            }
            measure.finish(0);
        });
    }
}

void BM_NowUs(benchmark::State& state) {
    Measure measure(state);
    for (auto _ : state) benchmark::DoNotOptimize(now_us());
    measure.finish(0);
}
BENCHMARK(BM_NowUs);

// One second of a 60 fps stream recorded, then reported.
void BM_TimingStatsSecond(benchmark::State& state) {
    TimingStats stats;
    std::uint64_t t = 1'000'000;
    Measure measure(state);
    for (auto _ : state) {
        for (int i = 0; i < 60; ++i) {
            t += 16'667;
            stats.record_frame({Track::Video, t - 40'000 - (i * 7919) % 9000, t, 0}, 0);
        }
        benchmark::DoNotOptimize(stats.report(t + 1));
    }
    measure.finish(0);
}
BENCHMARK(BM_TimingStatsSecond);

const int registered = [] {
    register_read_write("camera", camera_samples());
    register_read_write("control", control_samples());
    register_hub_writes();
    register_replay_reads();
    return 0;
}();

}  // namespace
