// The send road's goals at 1080p30 and 1080p60, a pattern drawn by real libobs
// sent to the Tessary stand-in's ingest path: the latency from OBS's frame time
// to the stand-in's receipt of the picture (median, 99th percentile), the CPU
// per frame, and the send worker's allocations per frame once warm (goal 0).
//
// CPU per frame, apart:
// - module_own_cpu_ms: the module's threads (corvantine-send, corvantine-encode,
//   camera-sender, camera-sender-reader) less the time the corvantine-* threads
//   spend inside calls into the platform layer, whose stand-ins do on the
//   caller's thread what a GPU and its driver do (copy, conversion, the encoder
//   reading its input). The camera sender's socket calls stay the module's.
// - standin_calls_cpu_ms: that time inside the layer, on the thread's own CPU
//   clock at each outermost call's entry and exit.
// - encoder_standin_cpu_ms: the encoder transform's own threads (its worker and
//   libx265's pool, which take the worker's name), the hardware encoder itself.
// - other_cpu_ms: the rest of the process: OBS's threads (its graphics thread
//   draws the pattern and runs the send filter's capture), the stand-in's reader.
// Run on two cores under an X display: taskset -c 0,1 xvfb-run -a build/main/bench/send_worker_bench

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <corvantine_platform/video_device.h>
#include <corvantine_platform/video_encoder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "obs_host.h"
#include "pattern_source.h"
#include "plugin/send/filter/send_filter.h"
#include "plugin/send/worker/register_send_filter.h"
#include "plugin/send/worker/send_worker.h"
#include "plugin/standin_process.h"
#include "protocol/timing/now_us.h"

namespace {

using corvantine::test::ObsHost;
using corvantine::test::StandinProcess;
namespace fs = std::filesystem;
namespace send = corvantine::send;

constexpr LUID kObsAdapter = {0x2800, 0};
constexpr const char* kFilterId = "corvantine_send_bench";

// The worker thread's own allocations, published from its clock, which it reads every turn.
std::atomic<std::size_t> worker_allocations{0};
std::atomic<std::size_t> worker_platform_allocations{0};

void counted_worker(std::string uuid, std::shared_ptr<send::SendState> state, std::uint32_t rate,
                    std::uint32_t channels) {
    const send::WorkerClock clock = [] {
        worker_allocations.store(corvantine::bench::thread_allocation_count());
        worker_platform_allocations.store(corvantine::bench::thread_platform_allocation_count());
        return std::chrono::steady_clock::now();
    };
    send::run_send_worker(uuid, *state, rate, channels, clock);
}
const send::SendFilterType counted_type{counted_worker, send::send_filter_type().capture_sound};

struct ThreadCpu {
    double module = 0;   // the module's threads
    double encoder = 0;  // the encoder transform's threads
};

bool module_thread(const std::string& name) {
    return name.rfind("corvantine", 0) == 0 || name.rfind("camera-sender", 0) == 0;
}

// A thread's CPU clock by its id, as glibc's pthread_getcpuclockid makes it.
double thread_clock_seconds(pid_t tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid)) << 3) | 6;
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return 0;  // the thread has just ended
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds of the threads alive now, by their kernel names.
ThreadCpu thread_cpu_seconds() {
    ThreadCpu total;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const bool encoder = name == "mf-hevc-encoder";
        if (!module_thread(name) && !encoder) continue;
        const double seconds = thread_clock_seconds(static_cast<pid_t>(std::stol(task.path().filename().string())));
        (encoder ? total.encoder : total.module) += seconds;
    }
    return total;
}

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// All the CPU figures at one moment.
struct CpuSnapshot {
    ThreadCpu threads;
    double layer = 0;  // inside the platform layer, on the corvantine-* threads
    std::uint64_t layer_calls = 0;
    double process = 0;

    static CpuSnapshot now() {
        return {thread_cpu_seconds(), corvantine::bench::module_thread_layer_cpu_seconds(),
                corvantine::bench::module_thread_layer_calls(), process_cpu_seconds()};
    }
};

double percentile_ms(std::vector<std::int64_t> sorted, double p) {
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    const auto at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[at]) / 1000.0;
}

void BM_SendPattern1080p(benchmark::State& state) {
    const auto fps = static_cast<std::uint32_t>(state.range(0));
    constexpr int kWarmSeconds = 2;
    constexpr int kSeconds = 6;
    ObsHost& host = ObsHost::get();
    obs_video_info video = {};
    obs_get_video_info(&video);
    video.fps_num = fps;
    video.fps_den = 1;
    video.base_width = video.output_width = 1920;
    video.base_height = video.output_height = 1080;
    if (obs_reset_video(&video) != OBS_VIDEO_SUCCESS) {
        state.SkipWithError("OBS did not take the video format");
        return;
    }
    corvantine_platform::set_adapters({corvantine_platform::hevc_adapter(L"OBS's adapter", kObsAdapter)});
    corvantine_platform::set_hardware_encoders({corvantine_platform::SimulatedEncoder{kObsAdapter}});
    static const bool registered = [&] {
        obs_source_info info = send::send_filter_info(&counted_type);
        info.id = kFilterId;
        obs_register_source(&info);
        host.set_filter_add(kFilterId, send::send_filter_add);
        return true;
    }();
    (void)registered;
    corvantine::bench::time_layer_calls();
    // now_us's clock against the monotonic clock the stand-in stamps with.
    const std::int64_t offset_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count() -
        static_cast<std::int64_t>(corvantine::protocol::now_us());

    for (auto _ : state) {
        StandinProcess standin(nlohmann::json{{"ingest", {{{"hub_id", "venue-1"}, {"hub_name", "Bench"}}}}});
        obs_source_t* parent = corvantine::test::create_pattern_source(1920, 1080, true);
        const std::string settings_json = R"({"hub": ")" + standin.hub() + R"(", "hub_id": "venue-1"})";
        obs_data_t* settings = obs_data_create_from_json(settings_json.c_str());
        obs_source_t* filter = obs_source_create_private(kFilterId, "send", settings);
        obs_data_release(settings);
        host.add_filter(parent, filter);

        std::vector<std::int64_t> latencies;
        std::size_t pictures = 0, warm_pictures = 0;
        std::size_t warm_allocs = 0, warm_platform_allocs = 0, warm_all_allocs = 0;
        CpuSnapshot warm_cpu;
        bool warm = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds + 30);
        while (pictures < kSeconds * fps && std::chrono::steady_clock::now() < give_up) {
            const auto record = standin.next_record(std::chrono::milliseconds(500));
            if (!record || (*record)["event"] != "ingest-frame" || !record->contains("message")) continue;
            const auto& message = (*record)["message"];
            if (message["type"] != "frame" || message["track"] != 0) continue;
            ++pictures;
            if (!warm && pictures >= kWarmSeconds * fps) {
                warm = true;
                warm_pictures = pictures;
                warm_allocs = worker_allocations.load();
                warm_platform_allocs = worker_platform_allocations.load();
                warm_all_allocs = corvantine::bench::allocation_count();
                warm_cpu = CpuSnapshot::now();
            }
            if (warm) {
                latencies.push_back((*record)["at_us"].get<std::int64_t>() -
                                    (message["capture_us"].get<std::int64_t>() + offset_us));
            }
        }
        const CpuSnapshot end_cpu = CpuSnapshot::now();
        const std::size_t allocs = worker_allocations.load() - warm_allocs;
        const std::size_t platform_allocs = worker_platform_allocations.load() - warm_platform_allocs;
        const std::size_t all_allocs = corvantine::bench::allocation_count() - warm_all_allocs;
        obs_source_filter_remove(parent, filter);
        ObsHost::release_and_wait(filter);
        ObsHost::release_and_wait(parent);
        if (!warm) {
            state.SkipWithError("the stand-in received too few pictures");
            return;
        }
        const double frames = static_cast<double>(std::max<std::size_t>(pictures - warm_pictures, 1));
        state.counters["pictures"] = static_cast<double>(pictures);
        state.counters["latency_p50_ms"] = percentile_ms(latencies, 0.5);
        state.counters["latency_p99_ms"] = percentile_ms(latencies, 0.99);
        const double module_threads = end_cpu.threads.module - warm_cpu.threads.module;
        const double layer = end_cpu.layer - warm_cpu.layer;
        const double encoder = end_cpu.threads.encoder - warm_cpu.threads.encoder;
        const double process = end_cpu.process - warm_cpu.process;
        state.counters["module_threads_cpu_ms_per_frame"] = 1000.0 * module_threads / frames;
        state.counters["module_own_cpu_ms_per_frame"] = 1000.0 * (module_threads - layer) / frames;
        state.counters["standin_calls_cpu_ms_per_frame"] = 1000.0 * layer / frames;
        state.counters["standin_calls_per_frame"] = static_cast<double>(end_cpu.layer_calls - warm_cpu.layer_calls) / frames;
        state.counters["encoder_standin_cpu_ms_per_frame"] = 1000.0 * encoder / frames;
        state.counters["other_cpu_ms_per_frame"] = 1000.0 * (process - module_threads - encoder) / frames;
        state.counters["worker_allocs_per_frame"] =
            static_cast<double>(allocs - platform_allocs) / frames;
        state.counters["worker_platform_allocs_per_frame"] = static_cast<double>(platform_allocs) / frames;
        state.counters["process_allocs_per_frame"] = static_cast<double>(all_allocs) / frames;
    }
}
BENCHMARK(BM_SendPattern1080p)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
