// A venue camera end to end: the Tessary stand-in relays a 1080p60 x265 clip
// with sound to a camera source in real libobs ticking at 60 fps. Goals: frames
// shown / frames sent >= 99.9 %, peak memory of the source beyond OBS's own
// <= 40 MB, no allocations per frame once warm; reported beside them the
// capture-to-shown latency (median, p99) and CPU per frame.
//
// It measures the system, not the stand-ins of what a real machine has apart:
// - The source receives, decodes and outputs every 1080p60 picture in full;
//   OBS's canvas is the test host's small one (320x180), and OBS's drawing
//   (its graphics thread and Mesa's llvmpipe rasteriser threads, the GPU's work
//   on a real machine) runs on CPUs apart from the process's own two, as does
//   the stand-in (the hub is another machine). CORVANTINE_BENCH_RENDER_CPUS
//   ("2,3") names those CPUs; unless set, the first two CPUs outside the
//   process's own; "none" leaves everything on the process's CPUs.
// - The simulated graphics card decodes on a thread of its own
//   ("simulated-card", a GPU's video engine on a real machine, apart from its
//   drawing). It stays on the process's CPUs unless CORVANTINE_BENCH_CARD_CPUS
//   ("4,5") names others: the software rasteriser keeps the drawing's CPUs
//   busy, and a decoder starved there holds the whole stream back. Its CPU
//   time is reported apart (card_cpu_ms_per_frame) and is not in
//   cpu_ms_per_frame_without_drawing.
// - The simulated graphics card's memory (textures and the decoder's pictures,
//   mapped as "simulated video memory") is counted apart from the process's,
//   as a real card's is not the process's.
// - Allocations on the module's threads are split into the system's own and
//   those inside calls into the platform layer (the stand-ins of Windows'
//   components); OBS's own threads' allocations are reported as a whole. The
//   module threads' CPU time is split the same way (system_cpu_ms_per_frame,
//   module_platform_cpu_ms_per_frame), and so is the heap they hold: the
//   system's peak with and without its whole pictures (system_heap_peak_MB,
//   system_heap_peak_MB_without_pictures) and the platform layer's
//   (platform_heap_peak_MB); the rest of the memory beyond OBS is OBS's own
//   drawing and frame copies, and the simulated card's decoder (libavcodec).
// - Frames shown are the frames OBS drew (its async video filter runs once per
//   drawn frame). OBS runs one tick per frame it draws and skips the ticks its
//   drawing was too late for (obs_lagged); a picture due at a skipped tick is
//   replaced by the next before OBS can show it. Drawing each 1080p picture
//   costs Mesa's software rasteriser tens of milliseconds of CPU, so on two
//   drawing CPUs OBS cannot keep 60 fps and the figure is bounded by the host's
//   drawing: obs_frames - obs_lagged is the most it can be.
// - The benchmark's own sampling (this thread's memory reads every 100 ms)
//   runs on the drawing's CPUs while the stream plays, off the system's.
// - What the system's CPU per frame is measured against is reported beside it
//   (system_cpus_...): the share of the system's CPUs that was busy, that other
//   processes took and that the hypervisor stole once warm. The system's copies
//   of whole pictures make its figure move with what else uses the caches and
//   the memory, so a run whose CPUs were shared shows it.
// The benchmark's label says where each part ran.
// Run on two cores under X:
//   taskset -c 0,1 xvfb-run -a build/main/bench/camera_watch_bench
// CORVANTINE_BENCH_SECONDS sets the length of the stream (60 unless set);
// CORVANTINE_BENCH_TIMING_LOG, when set, is where the run's timing log is kept.
// CORVANTINE_BENCH_DRAWING=off leaves the camera off OBS's output: OBS's ticks
// still run and take the module's pictures, but OBS draws none of them, so no
// tick is skipped for drawing that the software rasteriser cannot keep up with,
// and shown / handed is the module's own delivery (the frames drawn are then 0).
// Each picture dropped once warm is also counted by what the tick it was due at
// did (warm_drops_due_at_...): OBS skipped that tick, it ran and showed nothing,
// or it showed another picture; the watch's counts (n_...) name the rule.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <obs-module.h>
#include <sys/resource.h>
#include <unistd.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "bench_measure.h"
#include "obs_host.h"
#include "timing_log_latency.h"
#include "standin_process.h"

namespace {

namespace fs = std::filesystem;
using corvantine::test::ObsHost;
using corvantine::test::StandinProcess;
using corvantine::test::newest_timing_log;
using corvantine::test::percentile_ms;
using corvantine::test::read_timing_log;
using corvantine::test::TimingLogCounts;

std::atomic<std::uint64_t> g_frames{0};

// Lines of the timing log that a tick showed with its tick time from since_us to until_us.
std::uint64_t shown_lines_between(const fs::path& log, std::uint64_t since_us, std::uint64_t until_us) {
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    std::uint64_t count = 0;
    while (std::getline(in, line)) {
        const auto last_comma = line.rfind(',');
        if (last_comma == std::string::npos || last_comma + 1 >= line.size()) continue;
        const std::uint64_t tick = std::stoull(line.substr(last_comma + 1));
        if (tick >= since_us && tick <= until_us) ++count;
    }
    return count;
}

// The frame times in microseconds of the ticks OBS ran, written by OBS's video
// thread into room made before the run, read once its callback is removed.
std::vector<std::uint64_t> g_tick_times;
std::atomic<std::size_t> g_tick_count{0};
void note_tick(void*, float) {
    const std::size_t next = g_tick_count.load(std::memory_order_relaxed);
    if (next >= g_tick_times.size()) return;
    g_tick_times[next] = obs_get_video_frame_time() / 1000;
    g_tick_count.store(next + 1, std::memory_order_release);
}

// What the first tick at or after a dropped picture's due time did: OBS
// skipped it (a lagging OBS), it ran and showed nothing (the picture was not
// in the output yet, or the pick rule waited), or it showed another picture
// (an earlier one when the output ran behind, a later one when the pick rule
// passed it over); a drop due after the last tick is counted apart.
struct DropCircumstances {
    std::uint64_t skipped_tick = 0, tick_showed_none = 0, tick_showed_another = 0, after_last_tick = 0;
};
DropCircumstances classify_drops(const fs::path& log, const std::vector<std::uint64_t>& ticks, double interval_us,
                                 std::uint64_t since_us, std::uint64_t until_us) {
    std::vector<std::uint64_t> dropped_due, showing_ticks;
    for (const corvantine::test::TimingRow& fields : corvantine::test::read_timing_rows(log)) {
        if (fields.size() < 8) continue;
        if (fields.size() == 10 && !fields[9].empty()) {
            showing_ticks.push_back(std::stoull(fields[9]));
            continue;
        }
        const std::uint64_t due = std::stoull(fields[7]);
        if (due >= since_us && due <= until_us) dropped_due.push_back(due);
    }
    std::sort(showing_ticks.begin(), showing_ticks.end());
    DropCircumstances found;
    for (const std::uint64_t due : dropped_due) {
        const auto at = std::lower_bound(ticks.begin(), ticks.end(), due);
        if (at == ticks.end()) {
            ++found.after_last_tick;
            continue;
        }
        if (at != ticks.begin()) {
            // OBS's ticks lie on its frame grid: the first grid time at or after the due time.
            const double before = static_cast<double>(*(at - 1));
            const double first = before + std::ceil((static_cast<double>(due) - before) / interval_us) * interval_us;
            if (first + interval_us / 2 < static_cast<double>(*at)) {
                ++found.skipped_tick;
                continue;
            }
        }
        if (std::binary_search(showing_ticks.begin(), showing_ticks.end(), *at)) {
            ++found.tick_showed_another;
        } else {
            ++found.tick_showed_none;
        }
    }
    return found;
}

// The watch's closing count line, "name: pictures: handed 10, shown 9, late head 1, ...",
// as (name with blanks as '_', value) pairs; empty when the line is missing.
using DropLine = std::vector<std::pair<std::string, std::uint64_t>>;
DropLine read_drop_line(const std::vector<std::string>& lines) {
    DropLine counts;
    if (lines.empty()) return counts;
    const std::string& line = lines.back();
    std::stringstream parts(line.substr(line.find(": pictures: ") + 12));
    std::string part;
    while (std::getline(parts, part, ',')) {
        const auto blank = part.find_last_of(' ');
        if (blank == std::string::npos) continue;
        std::string name = part.substr(0, blank);
        name.erase(0, name.find_first_not_of(' '));
        std::replace(name.begin(), name.end(), ' ', '_');
        std::replace(name.begin(), name.end(), '-', '_');
        counts.emplace_back(name, std::stoull(part.substr(blank + 1)));
    }
    return counts;
}

void* create_filter(obs_data_t*, obs_source_t* source) { return source; }
void destroy_filter(void*) {}
const char* filter_name(void*) { return "frames"; }
obs_source_frame* count_frame(void*, obs_source_frame* frame) {
    g_frames.fetch_add(1, std::memory_order_relaxed);
    return frame;
}

bool drawing() {
    const char* text = std::getenv("CORVANTINE_BENCH_DRAWING");
    return text == nullptr || std::string(text) != "off";
}

// Lines of a timing log, the header left out.
std::size_t timing_lines(const fs::path& log) {
    std::ifstream in(log);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines > 0 ? lines - 1 : 0;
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

// Resident bytes of the simulated graphics card's memory (its textures, mapped
// under the name "simulated video memory"): a real card's, outside the process.
std::uint64_t video_memory_bytes() {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    std::uint64_t total = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') != std::string::npos &&
            line.find('-') < line.find(' ')) {
            inside = line.find("simulated video memory") != std::string::npos;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            total += std::stoull(line.substr(4)) * 1024;
        }
    }
    return total;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's live threads whose names begin with one of `prefixes`.
double threads_cpu_seconds(std::initializer_list<std::string_view> prefixes) {
    double total = 0;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (std::none_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); })) {
            continue;
        }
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

// The CPUs that stand for the GPU and the hub's machine, as a list ("2,3"),
// empty when everything stays on the process's own CPUs.
std::string apart_cpus() {
    if (const char* cpus = std::getenv("CORVANTINE_BENCH_RENDER_CPUS"); cpus != nullptr) {
        return std::string(cpus) == "none" ? std::string() : std::string(cpus);
    }
    cpu_set_t own;
    CPU_ZERO(&own);
    if (sched_getaffinity(0, sizeof own, &own) != 0) return {};
    std::string list;
    int taken = 0;
    for (int cpu = 0; cpu < static_cast<int>(std::thread::hardware_concurrency()) && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &own)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
        ++taken;
    }
    return list;
}

// The CPUs of the process as a list ("0,1").
std::string own_cpus() {
    cpu_set_t own;
    CPU_ZERO(&own);
    if (sched_getaffinity(0, sizeof own, &own) != 0) return "?";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &own)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    }
    return list;
}

cpu_set_t cpu_set(const std::string& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream list(cpus);
    std::string cpu;
    while (std::getline(list, cpu, ',')) CPU_SET(std::stoi(cpu), &set);
    return set;
}

// Moves this process's threads whose names begin with one of `prefixes` onto `cpus` ("2,3").
void move_threads(std::initializer_list<std::string_view> prefixes, const std::string& cpus) {
    const cpu_set_t set = cpu_set(cpus);
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); })) {
            sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
        }
    }
}

// The module's own threads (named "corvantine-..."): the system, and the simulated GPU's decoding inside its calls.
double module_cpu_seconds() { return threads_cpu_seconds({"corvantine"}); }
// OBS's graphics thread and Mesa's software rasteriser: the rendering a GPU does on a real machine.
double render_cpu_seconds() { return threads_cpu_seconds({"libobs: graphic", "llvmpipe"}); }
// The simulated card's decoding: a GPU's video engine on a real machine.
double card_cpu_seconds() { return threads_cpu_seconds({"simulated-card"}); }

// Seconds the given CPUs spent busy (user, nice, system, irq, softirq) and
// stolen by the hypervisor so far, over all processes, from /proc/stat.
struct CpuTimes {
    double busy = 0, steal = 0;
};
CpuTimes cpu_times(const cpu_set_t& cpus) {
    CpuTimes times;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) {
            continue;
        }
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus)) continue;
        times.busy += (user + nice + system + irq + softirq) / ticks;
        times.steal += steal / ticks;
    }
    return times;
}

// The CPUs of the card's engine as a list ("4,5"); empty: the process's own.
std::string card_cpus() {
    const char* cpus = std::getenv("CORVANTINE_BENCH_CARD_CPUS");
    return cpus == nullptr || std::string(cpus) == "none" ? std::string() : std::string(cpus);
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

    const std::string system_cpus = own_cpus();
    const std::string apart = apart_cpus();
    const std::string card = card_cpus();
    obs_video_info canvas = {};
    obs_get_video_info(&canvas);
    state.SetLabel("system on CPUs " + system_cpus + "; " +
                   (apart.empty() ? std::string("OBS's drawing and the stand-in on them too")
                                  : "OBS's drawing (as the GPU) and the stand-in on CPUs " + apart) +
                   "; card's decoding on CPUs " + (card.empty() ? system_cpus : card) +
                   "; canvas " + std::to_string(canvas.base_width) + "x" + std::to_string(canvas.base_height) +
                   "; simulated card's memory and the platform layer's allocations apart" +
                   (drawing() ? "" : "; OBS draws none of the pictures"));

    corvantine::bench::time_layer_calls();
    const double clock_read_seconds = corvantine::bench::thread_cpu_clock_seconds();
    for (auto _ : state) {
        const nlohmann::json camera = {{"width", 1920}, {"height", 1080}, {"fps", kFps}, {"seconds", 2},
                                       {"frames", seconds * kFps}, {"sound", true}};
        // The stand-in, started from this thread, takes its CPUs.
        const cpu_set_t own_set = cpu_set(system_cpus);
        if (!apart.empty()) {
            const cpu_set_t apart_set = cpu_set(apart);
            sched_setaffinity(0, sizeof apart_set, &apart_set);
        }
        StandinProcess standin(nlohmann::json{{"watch", {{{"steps", {{{"camera", camera}}}}}}}});
        sched_setaffinity(0, sizeof own_set, &own_set);
        g_frames = 0;
        const std::uint64_t base_memory = resident_bytes();
        const std::int64_t base_system_heap = corvantine::bench::system_live_bytes();
        const std::int64_t base_platform_heap = corvantine::bench::platform_live_bytes();
        corvantine::bench::reset_system_peak_bytes();
        std::uint64_t peak_memory = base_memory;
        // Beside it, the peak without the simulated card's memory, and that memory then.
        std::uint64_t peak_host_memory = base_memory, peak_video_memory = 0;
        const auto measure_memory = [&] {
            const std::uint64_t resident = resident_bytes();
            const std::uint64_t video = video_memory_bytes();
            peak_memory = std::max(peak_memory, resident);
            peak_video_memory = std::max(peak_video_memory, video);
            peak_host_memory = std::max(peak_host_memory, resident > video ? resident - video : 0);
        };
        const double cpu_start = process_cpu_seconds();
        const std::uint32_t ticks_start = obs_get_total_frames();
        const std::uint32_t lagged_start = obs_get_lagged_frames();

        const std::string settings_json = R"({"hub": ")" + standin.hub() +
                                          R"(", "role": "main", "meet": "bench", "day": "1", "platform": "1",)"
                                          R"( "sound": true, "timing_log": true})";
        obs_data_t* settings = obs_data_create_from_json(settings_json.c_str());
        obs_source_t* source = obs_source_create("corvantine_camera", "camera", settings, nullptr);
        obs_data_release(settings);
        g_tick_times.assign(static_cast<std::size_t>(seconds + 130) * kFps, 0);
        g_tick_count = 0;
        obs_add_tick_callback(note_tick, nullptr);
        obs_source_t* counter = obs_source_create_private("corvantine_bench_frame_counter", "frames", nullptr);
        obs_source_filter_add(source, counter);
        const bool drawn = drawing();
        if (drawn) obs_set_output_source(0, source);
        // The module's threads are started from this thread and took its CPUs;
        // its own sampling (the smaps reads) is the benchmark's, not the
        // system's, and runs apart while the stream plays.
        if (!apart.empty()) {
            const cpu_set_t apart_set = cpu_set(apart);
            sched_setaffinity(0, sizeof apart_set, &apart_set);
        }

        std::optional<std::uint64_t> warm_frames, warm_allocations, warm_module_allocations, warm_platform_allocations;
        std::uint64_t warm_us = 0, warm_ticks_run = 0;
        std::uint32_t warm_lagged = 0;
        std::uint64_t warm_layer_calls = 0;
        double warm_module_cpu = 0, warm_render_cpu = 0, warm_card_cpu = 0, warm_cpu = 0, warm_layer_cpu = 0;
        double warm_bench_cpu = 0;
        CpuTimes warm_times;
        auto warm_wall = std::chrono::steady_clock::now();
        std::optional<nlohmann::json> done;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 120);
        while (!done && std::chrono::steady_clock::now() < give_up) {
            done = standin.next_event("camera-done", std::chrono::milliseconds(100));
            measure_memory();
            if (!apart.empty()) move_threads({"libobs: graphic", "llvmpipe"}, apart);
            if (!card.empty()) move_threads({"simulated-card"}, card);
            // Warm once the first two seconds of frames showed, or without drawing
            // once the timing log holds as many lines.
            const auto log_so_far = drawn ? std::nullopt : newest_timing_log(host.config_root());
            const bool warm_now =
                drawn ? g_frames >= 2 * kFps : log_so_far && timing_lines(*log_so_far) >= 2 * kFps;
            if (!warm_frames && warm_now) {
                warm_allocations = corvantine::bench::allocation_count();
                warm_module_allocations = corvantine::bench::module_thread_allocation_count();
                warm_platform_allocations = corvantine::bench::module_thread_platform_allocation_count();
                warm_cpu = process_cpu_seconds();
                warm_layer_cpu = corvantine::bench::module_thread_layer_cpu_seconds();
                warm_layer_calls = corvantine::bench::module_thread_layer_calls();
                warm_frames = g_frames.load();
                warm_us = os_gettime_ns() / 1000;
                warm_ticks_run = obs_get_total_frames() - obs_get_lagged_frames();
                warm_lagged = obs_get_lagged_frames();
                // CORVANTINE_BENCH_TRACE_ALLOCATIONS=n: the stacks of the first n system allocations
                // from warm to the end of the window.
                if (const char* n = std::getenv("CORVANTINE_BENCH_TRACE_ALLOCATIONS"); n != nullptr) {
                    corvantine::bench::trace_system_allocations(std::atoi(n));
                }
                warm_module_cpu = module_cpu_seconds();
                warm_render_cpu = render_cpu_seconds();
                warm_card_cpu = card_cpu_seconds();
                warm_bench_cpu = corvantine::bench::thread_cpu_seconds();
                warm_times = cpu_times(own_set);
                warm_wall = std::chrono::steady_clock::now();
            }
        }
        // The window in which every tick OBS ran had a picture due: from warm to the stream's end.
        const std::uint64_t done_us = os_gettime_ns() / 1000;
        const std::uint64_t done_ticks_run = obs_get_total_frames() - obs_get_lagged_frames();
        const std::uint64_t done_frames = g_frames.load();
        // The last frames are due a little after the stream ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        measure_memory();
        const std::uint64_t end_frames = g_frames.load();
        // Only the window's allocations are traced.
        corvantine::bench::trace_system_allocations(0);
        const std::uint64_t end_allocations = corvantine::bench::allocation_count();
        const std::uint64_t end_module_allocations = corvantine::bench::module_thread_allocation_count();
        const std::uint64_t end_platform_allocations = corvantine::bench::module_thread_platform_allocation_count();
        const double module_cpu = module_cpu_seconds() - warm_module_cpu;
        const double layer_cpu = corvantine::bench::module_thread_layer_cpu_seconds() - warm_layer_cpu;
        const std::uint64_t layer_calls = corvantine::bench::module_thread_layer_calls() - warm_layer_calls;
        const double render_cpu = render_cpu_seconds() - warm_render_cpu;
        // Read before the source goes: its decoder's engine ends with it.
        const double card_cpu = card_cpu_seconds() - warm_card_cpu;
        const double cpu = process_cpu_seconds() - cpu_start;
        const double bench_cpu = corvantine::bench::thread_cpu_seconds() - warm_bench_cpu;
        const CpuTimes end_times = cpu_times(own_set);
        const double window_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - warm_wall).count();
        sched_setaffinity(0, sizeof own_set, &own_set);
        const std::uint32_t ticks = obs_get_total_frames() - ticks_start;
        const std::uint32_t end_lagged = obs_get_lagged_frames();
        const std::uint32_t lagged = end_lagged - lagged_start;

        obs_remove_tick_callback(note_tick, nullptr);
        g_tick_times.resize(g_tick_count.load(std::memory_order_acquire));
        obs_set_output_source(0, nullptr);
        obs_source_filter_remove(source, counter);
        ObsHost::release_and_wait(counter);
        ObsHost::release_and_wait(source);  // ends the watch: the timing log is complete
        if (!done || !warm_frames) {
            state.SkipWithError("the stream did not finish");
            return;
        }
        const std::uint64_t sent = (*done)["video"];
        const auto log = newest_timing_log(host.config_root());
        if (const char* keep = std::getenv("CORVANTINE_BENCH_TIMING_LOG"); keep != nullptr && log) {
            fs::copy_file(*log, keep, fs::copy_options::overwrite_existing);
        }
        const TimingLogCounts counts = log ? read_timing_log(*log, warm_us) : TimingLogCounts{};
        const std::size_t queued = counts.lines, warm_queued = counts.lines_since;
        const auto& delays = counts.latencies;
        // Per frame once warm: per frame the system decoded, which OBS may not all show.
        const double warm_decoded = static_cast<double>(std::max<std::size_t>(warm_queued, 1));
        // What the module delivers apart from what OBS's drawing takes: pictures
        // handed to OBS per tick OBS ran, and of those handed, the share OBS drew.
        const std::uint64_t ticks_run = done_ticks_run - warm_ticks_run;
        const std::uint64_t handed_in_window = log ? shown_lines_between(*log, warm_us, done_us) : 0;
        state.counters["ticks_run"] = static_cast<double>(ticks_run);
        // Once warm: the frames that reached the queue, the share a tick handed
        // to OBS, and the ticks OBS skipped meanwhile, each of which drops the
        // picture due at it by the pick rule.
        state.counters["warm_queued"] = static_cast<double>(counts.lines_since);
        state.counters["warm_shown_of_queued_pct"] =
            100.0 * static_cast<double>(counts.shown_since) / std::max(warm_decoded, 1.0);
        state.counters["warm_obs_lagged"] = static_cast<double>(end_lagged - warm_lagged);
        state.counters["handed_per_tick_run"] =
            static_cast<double>(handed_in_window) / static_cast<double>(std::max<std::uint64_t>(ticks_run, 1));
        state.counters["drawn_of_handed_pct"] = 100.0 * static_cast<double>(done_frames - *warm_frames) /
                                                static_cast<double>(std::max<std::uint64_t>(handed_in_window, 1));
        // Of the pictures dropped once warm, what the tick they were due at did.
        const DropCircumstances circumstances =
            log ? classify_drops(*log, g_tick_times, static_cast<double>(obs_get_frame_interval_ns()) / 1000.0, warm_us,
                                 done_us)
                : DropCircumstances{};
        state.counters["warm_drops_due_at_skipped_tick"] = static_cast<double>(circumstances.skipped_tick);
        state.counters["warm_drops_due_at_tick_showing_none"] = static_cast<double>(circumstances.tick_showed_none);
        state.counters["warm_drops_due_at_tick_showing_another"] =
            static_cast<double>(circumstances.tick_showed_another);
        state.counters["warm_drops_due_after_last_tick"] = static_cast<double>(circumstances.after_last_tick);
        // Where every frame went, by the rule that dropped it, from the watch's own counts.
        const DropLine drops = read_drop_line(host.lines_containing(": pictures: "));
        for (const auto& [name, value] : drops) state.counters["n_" + name] = static_cast<double>(value);
        std::uint64_t dropped = 0;
        for (const auto& [name, value] : drops) {
            if (name != "handed" && name != "shown") dropped += value;
        }
        state.counters["n_dropped"] = static_cast<double>(dropped);
        // Of the pictures the output took, the share a tick handed to OBS.
        std::uint64_t handed = 0, given = 0;
        for (const auto& [name, value] : drops) {
            if (name == "handed") handed = value;
            if (name == "shown") given = value;
        }
        state.counters["shown_of_handed_pct"] =
            100.0 * static_cast<double>(given) / static_cast<double>(std::max<std::uint64_t>(handed, 1));
        state.counters["sent"] = static_cast<double>(sent);
        state.counters["shown"] = static_cast<double>(end_frames);
        state.counters["decoded"] = static_cast<double>(queued);
        state.counters["decoded_pct"] = 100.0 * static_cast<double>(queued) / static_cast<double>(std::max<std::uint64_t>(sent, 1));
        // OBS's own frames in the run, and those its rendering was too late for.
        state.counters["obs_frames"] = static_cast<double>(ticks);
        state.counters["obs_lagged"] = static_cast<double>(lagged);
        state.counters["shown_pct"] = 100.0 * static_cast<double>(end_frames) / static_cast<double>(sent);
        state.counters["latency_p50_ms"] = percentile_ms(delays, 0.5);
        state.counters["latency_p99_ms"] = percentile_ms(delays, 0.99);
        state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / static_cast<double>(std::max<std::uint64_t>(end_frames, 1));
        state.counters["module_cpu_ms_per_frame"] = 1000.0 * module_cpu / std::max(warm_decoded, 1.0);
        // Of the module threads' time, that inside the platform layer's calls: the
        // simulated card's decoding and the other stand-ins of Windows' components.
        // Timing the calls costs two reads of the thread's CPU clock each, one
        // counted on either side: both sides are given without their read.
        const double clock_reads = static_cast<double>(layer_calls) * clock_read_seconds;
        state.counters["layer_calls_per_frame"] = static_cast<double>(layer_calls) / std::max(warm_decoded, 1.0);
        state.counters["module_platform_cpu_ms_per_frame"] =
            1000.0 * std::max(layer_cpu - clock_reads, 0.0) / std::max(warm_decoded, 1.0);
        state.counters["system_cpu_ms_per_frame"] =
            1000.0 * std::max(module_cpu - layer_cpu - clock_reads, 0.0) / std::max(warm_decoded, 1.0);
        // The system's CPU as a share of a core at the stream's frame rate.
        state.counters["system_cpu_pct_of_core"] =
            100.0 * std::max(module_cpu - layer_cpu - clock_reads, 0.0) / std::max(warm_decoded, 1.0) * kFps;
        state.counters["render_cpu_ms_per_frame"] = 1000.0 * render_cpu / std::max(warm_decoded, 1.0);
        state.counters["card_cpu_ms_per_frame"] = 1000.0 * card_cpu / std::max(warm_decoded, 1.0);
        // Once warm, the whole process but OBS's drawing, the card's decoding and
        // the benchmark's own sampling.
        const double window_cpu = cpu - (warm_cpu - cpu_start);
        state.counters["cpu_ms_per_frame_without_drawing"] =
            1000.0 * (window_cpu - render_cpu - card_cpu - bench_cpu) / std::max(warm_decoded, 1.0);
        // What else ran on the system's CPUs once warm, as a share of them: the
        // figures above move with it (caches, memory bandwidth), so a run that
        // shared its CPUs, or lost them to the hypervisor, shows it.
        const double system_cpu_count = static_cast<double>(std::max(CPU_COUNT(&own_set), 1));
        const double window_capacity = std::max(window_seconds, 1e-3) * system_cpu_count;
        double own_on_system_cpus = window_cpu;
        if (!apart.empty()) own_on_system_cpus -= render_cpu + bench_cpu;
        if (!card.empty()) own_on_system_cpus -= card_cpu;
        const double busy = end_times.busy - warm_times.busy;
        state.counters["system_cpus_busy_pct"] = 100.0 * busy / window_capacity;
        state.counters["system_cpus_other_processes_pct"] =
            100.0 * std::max(busy - own_on_system_cpus, 0.0) / window_capacity;
        state.counters["system_cpus_stolen_pct"] = 100.0 * (end_times.steal - warm_times.steal) / window_capacity;
        state.counters["drawing_apart"] = apart.empty() ? 0 : 1;
        state.counters["peak_MB_beyond_obs"] = static_cast<double>(peak_memory - base_memory) / 1e6;
        state.counters["peak_MB_beyond_obs_without_video_memory"] =
            static_cast<double>(peak_host_memory - base_memory) / 1e6;
        state.counters["peak_video_memory_MB"] = static_cast<double>(peak_video_memory) / 1e6;
        // Of the memory beyond OBS, the heap the system's own code holds at its
        // peak (through operator new on the module's threads, outside the
        // platform layer), and that peak less its whole pictures (blocks of
        // 2 MiB or more: the NV12 buffers of the pool, the hand-off and OBS's ticks).
        state.counters["system_heap_peak_MB"] =
            static_cast<double>(corvantine::bench::system_peak_bytes_so_far() - base_system_heap) / 1e6;
        state.counters["system_heap_peak_MB_without_pictures"] =
            static_cast<double>(corvantine::bench::system_peak_bytes_without_pictures() - base_system_heap) / 1e6;
        // The platform layer's (the stand-ins of the graphics driver and Windows' components).
        state.counters["platform_heap_peak_MB"] =
            static_cast<double>(corvantine::bench::platform_peak_bytes_so_far() - base_platform_heap) / 1e6;
        state.counters["warm_allocs_per_frame"] =
            static_cast<double>(end_allocations - *warm_allocations) / std::max(warm_decoded, 1.0);
        state.counters["module_thread_allocs_per_frame"] =
            static_cast<double>(end_module_allocations - *warm_module_allocations) / std::max(warm_decoded, 1.0);
        const std::uint64_t platform_allocations = end_platform_allocations - *warm_platform_allocations;
        state.counters["platform_allocs_per_frame"] = static_cast<double>(platform_allocations) / std::max(warm_decoded, 1.0);
        state.counters["system_allocs_per_frame"] =
            static_cast<double>(end_module_allocations - *warm_module_allocations - platform_allocations) /
            std::max(warm_decoded, 1.0);
    }
}
BENCHMARK(BM_Camera1080p60EndToEnd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
