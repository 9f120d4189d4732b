// A venue camera end to end: the Tessary stand-in relays a 1080p60 x265 clip
// with sound to a camera source in real libobs (ticking at 60 fps, its canvas
// kept small so that Mesa's drawing does not take the two cores). Goals: frames
// shown / frames sent >= 99.9 %, peak memory of the source beyond OBS's own
// <= 40 MB, no allocations per frame once warm; reported beside them the
// capture-to-shown latency (median, p99) and CPU per frame.
// Run on two cores under X:
//   taskset -c 0,1 xvfb-run -a build/main/bench/camera_watch_bench
// CORVANTINE_BENCH_SECONDS sets the length of the stream (60 unless set).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <obs-module.h>
#include <sys/resource.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "obs_host.h"
#include "standin_process.h"

namespace {

namespace fs = std::filesystem;
using corvantine::test::ObsHost;
using corvantine::test::StandinProcess;

std::atomic<std::uint64_t> g_frames{0};

void* create_filter(obs_data_t*, obs_source_t* source) { return source; }
void destroy_filter(void*) {}
const char* filter_name(void*) { return "frames"; }
obs_source_frame* count_frame(void*, obs_source_frame* frame) {
    g_frames.fetch_add(1, std::memory_order_relaxed);
    return frame;
}

int stream_seconds() {
    const char* text = std::getenv("CORVANTINE_BENCH_SECONDS");
    const int seconds = text ? std::atoi(text) : 60;
    return seconds > 0 ? seconds : 60;
}

// This process's resident memory in bytes.
std::uint64_t resident_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the module's own threads (named "corvantine-..."), live ones.
double module_cpu_seconds() {
    double total = 0;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("corvantine", 0) != 0) continue;
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        std::vector<std::string> values;
        while (fields >> field) values.push_back(field);
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        if (values.size() > 12) total += (std::stod(values[11]) + std::stod(values[12])) / ticks;
    }
    return total;
}

// Capture to shown in microseconds of every shown line of the newest timing log.
std::vector<std::int64_t> latencies(const std::string& root) {
    std::optional<fs::path> newest;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().ends_with("-frames.csv") &&
            (!newest || entry.last_write_time() > fs::last_write_time(*newest))) {
            newest = entry.path();
        }
    }
    std::vector<std::int64_t> values;
    if (!newest) return values;
    std::ifstream in(*newest);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, ',')) fields.push_back(field);
        if (fields.size() < 9 || fields[8].empty()) continue;
        values.push_back(std::stoll(fields[8]) - std::stoll(fields[4]));
    }
    std::sort(values.begin(), values.end());
    return values;
}

double percentile_ms(const std::vector<std::int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[at]) / 1000.0;
}

void BM_Camera1080p60EndToEnd(benchmark::State& state) {
    constexpr int kFps = 60;
    const int seconds = stream_seconds();
    setenv("CORVANTINE_SIMULATED_GPU", "Simulated GPU", 1);
    auto& host = ObsHost::get();
    if (host.load_module() == nullptr) {
        state.SkipWithError("the module did not load");
        return;
    }
    obs_video_info video = {};
    obs_get_video_info(&video);
    video.fps_num = kFps;
    video.fps_den = 1;
    if (obs_reset_video(&video) != OBS_VIDEO_SUCCESS) {
        state.SkipWithError("OBS did not take 60 fps");
        return;
    }
    obs_source_info filter = {};
    filter.id = "corvantine_bench_frame_counter";
    filter.type = OBS_SOURCE_TYPE_FILTER;
    filter.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    filter.get_name = filter_name;
    filter.create = create_filter;
    filter.destroy = destroy_filter;
    filter.filter_video = count_frame;
    obs_register_source(&filter);

    for (auto _ : state) {
        const nlohmann::json camera = {{"width", 1920}, {"height", 1080}, {"fps", kFps}, {"seconds", 2},
                                       {"frames", seconds * kFps}, {"sound", true}};
        StandinProcess standin(nlohmann::json{{"watch", {{{"steps", {{{"camera", camera}}}}}}}});
        g_frames = 0;
        const std::uint64_t base_memory = resident_bytes();
        std::uint64_t peak_memory = base_memory;
        const double cpu_start = process_cpu_seconds();

        const std::string settings_json = R"({"hub": ")" + standin.hub() +
                                          R"(", "role": "main", "meet": "bench", "day": "1", "platform": "1",)"
                                          R"( "sound": true, "timing_log": true})";
        obs_data_t* settings = obs_data_create_from_json(settings_json.c_str());
        obs_source_t* source = obs_source_create("corvantine_camera", "camera", settings, nullptr);
        obs_data_release(settings);
        obs_source_t* counter = obs_source_create_private("corvantine_bench_frame_counter", "frames", nullptr);
        obs_source_filter_add(source, counter);
        obs_set_output_source(0, source);

        // Warm once the first two seconds of frames have shown.
        std::optional<std::uint64_t> warm_frames, warm_allocations;
        double warm_module_cpu = 0;
        std::optional<nlohmann::json> done;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 120);
        while (!done && std::chrono::steady_clock::now() < give_up) {
            done = standin.next_event("camera-done", std::chrono::milliseconds(100));
            peak_memory = std::max(peak_memory, resident_bytes());
            if (!warm_frames && g_frames >= 2 * kFps) {
                warm_allocations = corvantine::bench::allocation_count();
                warm_frames = g_frames.load();
                warm_module_cpu = module_cpu_seconds();
            }
        }
        // The last frames are due a little after the stream ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        peak_memory = std::max(peak_memory, resident_bytes());
        const std::uint64_t end_frames = g_frames.load();
        const std::uint64_t end_allocations = corvantine::bench::allocation_count();
        const double module_cpu = module_cpu_seconds() - warm_module_cpu;
        const double cpu = process_cpu_seconds() - cpu_start;

        obs_set_output_source(0, nullptr);
        obs_source_filter_remove(source, counter);
        ObsHost::release_and_wait(counter);
        ObsHost::release_and_wait(source);  // ends the watch: the timing log is complete
        if (!done || !warm_frames) {
            state.SkipWithError("the stream did not finish");
            return;
        }
        const std::uint64_t sent = (*done)["video"];
        const auto delays = latencies(host.config_root());
        const double warm_shown = static_cast<double>(end_frames - *warm_frames);
        state.counters["sent"] = static_cast<double>(sent);
        state.counters["shown"] = static_cast<double>(end_frames);
        state.counters["shown_pct"] = 100.0 * static_cast<double>(end_frames) / static_cast<double>(sent);
        state.counters["latency_p50_ms"] = percentile_ms(delays, 0.5);
        state.counters["latency_p99_ms"] = percentile_ms(delays, 0.99);
        state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / static_cast<double>(std::max<std::uint64_t>(end_frames, 1));
        state.counters["module_cpu_ms_per_frame"] = 1000.0 * module_cpu / std::max(warm_shown, 1.0);
        state.counters["peak_MB_beyond_obs"] = static_cast<double>(peak_memory - base_memory) / 1e6;
        state.counters["warm_allocs_per_frame"] =
            static_cast<double>(end_allocations - *warm_allocations) / std::max(warm_shown, 1.0);
    }
}
BENCHMARK(BM_Camera1080p60EndToEnd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
