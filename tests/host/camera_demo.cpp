// The demo's main job: a camera source in real libobs watching the Tessary
// stand-in for a while, fitted into a 960x540 canvas, with a line a second
// while it plays; then OBS's output picture as raw NV12 and a summary from the
// frames OBS took, the sound chunks and the source's timing log, with each
// share of the pictures: the ones the module handed to OBS, shown or replaced
// because OBS skipped the ticks between them, the ticks OBS skipped, and any
// picture the module itself dropped.
//
// Usage: camera_demo HUB_URL SECONDS OUTPUT_NV12 STANDIN_RECORDS
// The last is the stand-in's record file, read for the frames it sent.

#include <obs-module.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "obs_host.h"
#include "timing_log_latency.h"

namespace {

using corvantine::test::percentile_ms;
// Read again each second: the source writes its timing log once a second.
using corvantine::test::timing_log_latencies;

constexpr std::uint32_t kCanvasWidth = 960;
constexpr std::uint32_t kCanvasHeight = 540;

std::atomic<std::uint64_t> g_frames{0};
std::atomic<std::uint64_t> g_sound{0};
std::mutex g_output_lock;
std::vector<std::uint8_t> g_output;
std::uint32_t g_width = 0, g_height = 0;

void* create_filter(obs_data_t*, obs_source_t* source) { return source; }
void destroy_filter(void*) {}
const char* filter_name(void*) { return "frames"; }
obs_source_frame* count_frame(void*, obs_source_frame* frame) {
    ++g_frames;
    return frame;
}
void count_sound(void*, obs_source_t*, const audio_data*, bool) { ++g_sound; }

// OBS's output as the host sets it up: NV12. Kept only while the camera's frames
// keep coming: once the stream ends the source is blanked, and the picture to
// show is the camera's, not the empty canvas after it.
void keep_output(void*, video_data* frame) {
    const video_output_info* info = video_output_get_info(obs_get_video());
    std::lock_guard<std::mutex> hold(g_output_lock);
    static std::uint64_t frames_at_last_copy = 0;
    const std::uint64_t frames = g_frames.load();
    if (frames == frames_at_last_copy) return;
    frames_at_last_copy = frames;
    g_width = info->width;
    g_height = info->height;
    g_output.clear();
    for (std::uint32_t r = 0; r < info->height; ++r) {
        g_output.insert(g_output.end(), frame->data[0] + std::size_t{r} * frame->linesize[0],
                        frame->data[0] + std::size_t{r} * frame->linesize[0] + info->width);
    }
    for (std::uint32_t r = 0; r < info->height / 2; ++r) {
        g_output.insert(g_output.end(), frame->data[1] + std::size_t{r} * frame->linesize[1],
                        frame->data[1] + std::size_t{r} * frame->linesize[1] + info->width);
    }
}

std::uint64_t frames_sent(const std::string& records) {
    std::ifstream in(records);
    std::string line;
    std::uint64_t sent = 0;
    while (std::getline(in, line)) sent += line.find("\"camera-video\"") != std::string::npos;
    return sent;
}

// The counts of the watch's last line "NAME: pictures: handed 10, shown 9, ...",
// which the module logs at the watch's end; empty when it logged none.
std::map<std::string, std::uint64_t> picture_counts(const std::vector<std::string>& lines) {
    constexpr std::string_view kMark = ": pictures: ";
    std::map<std::string, std::uint64_t> counts;
    for (const std::string& line : lines) {
        const std::size_t at = line.find(kMark);
        if (at == std::string::npos || line.find("[corvantine-camera]") != 0) continue;
        counts.clear();
        std::string_view rest = std::string_view(line).substr(at + kMark.size());
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find(", "), rest.size());
            const std::string_view item = rest.substr(0, end);
            const std::size_t space = item.rfind(' ');
            if (space != std::string_view::npos) {
                counts[std::string(item.substr(0, space))] =
                    std::strtoull(std::string(item.substr(space + 1)).c_str(), nullptr, 10);
            }
            rest.remove_prefix(std::min(end + 2, rest.size()));
        }
    }
    return counts;
}

// The pictures the module dropped by its own rules, not because of OBS's ticks.
constexpr const char* kModuleRules[] = {"late head",    "smallest gap", "hand-off full",  "read-back failed",
                                        "gate refused", "no decoder",   "decoder refused"};
// Pictures still on their way when the stream restarted, stalled or the watch ended.
constexpr const char* kLeftOver[] = {"end queued", "end handed", "restart queued", "restart handed",
                                     "blanked",    "unreported"};
// Frames whose picture the decoder held back to put the pictures in order:
// it comes out with a later frame, unless the watch ends first.
constexpr const char* kReordered = "no picture yet";
// The shares of the handed pictures, named on lines of their own.
constexpr const char* kHandedShares[] = {"handed", "shown", "before the pick"};

// Counts in the module's line that no list above names, so that none goes unseen.
std::string unnamed(const std::map<std::string, std::uint64_t>& counts) {
    std::string text;
    for (const auto& [name, value] : counts) {
        const auto named = [&](std::span<const char* const> names) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        if (named(kModuleRules) || named(kLeftOver) || named(kHandedShares) || name == kReordered) continue;
        text += (text.empty() ? "" : ", ") + name + " " + std::to_string(value);
    }
    return text;
}

std::string listed(const std::map<std::string, std::uint64_t>& counts, std::span<const char* const> names,
                   std::uint64_t& total) {
    std::string text;
    total = 0;
    for (const char* name : names) {
        const auto found = counts.find(name);
        const std::uint64_t value = found == counts.end() ? 0 : found->second;
        total += value;
        if (value == 0) continue;
        text += (text.empty() ? " (" : ", ") + std::string(name) + " " + std::to_string(value);
    }
    return text.empty() ? text : text + ")";
}

void register_frame_counter() {
    obs_source_info filter = {};
    filter.id = "corvantine_demo_frame_counter";
    filter.type = OBS_SOURCE_TYPE_FILTER;
    filter.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    filter.get_name = filter_name;
    filter.create = create_filter;
    filter.destroy = destroy_filter;
    filter.filter_video = count_frame;
    obs_register_source(&filter);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: camera_demo HUB_URL SECONDS OUTPUT_NV12 STANDIN_RECORDS\n");
        return 2;
    }
    corvantine::test::ObsHost::set_canvas(kCanvasWidth, kCanvasHeight);
    auto& host = corvantine::test::ObsHost::get();
    if (host.load_module() == nullptr) {
        for (const std::string& line : host.lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
        return 1;
    }
    register_frame_counter();

    const std::string settings_json = std::string(R"({"hub": ")") + argv[1] +
                                      R"(", "role": "main", "meet": "demo", "day": "1", "platform": "1",)"
                                      R"( "sound": true, "timing_log": true})";
    obs_data_t* settings = obs_data_create_from_json(settings_json.c_str());
    obs_source_t* source = obs_source_create("corvantine_camera", "camera", settings, nullptr);
    obs_data_release(settings);
    obs_source_t* counter = obs_source_create_private("corvantine_demo_frame_counter", "frames", nullptr);
    obs_source_filter_add(source, counter);
    obs_source_add_audio_capture_callback(source, count_sound, nullptr);

    // The camera's whole picture, scaled to fit the canvas as a scene item.
    obs_scene_t* scene = obs_scene_create("demo");
    obs_sceneitem_t* item = obs_scene_add(scene, source);
    vec2 bounds;
    vec2_set(&bounds, static_cast<float>(kCanvasWidth), static_cast<float>(kCanvasHeight));
    obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
    obs_sceneitem_set_bounds(item, &bounds);
    obs_add_raw_video_callback(nullptr, keep_output, nullptr);
    obs_set_output_source(0, obs_scene_get_source(scene));

    const int seconds = std::atoi(argv[2]);
    const std::uint32_t ticks_before = obs_get_total_frames();
    const std::uint32_t lagged_before = obs_get_lagged_frames();
    std::uint64_t shown_before = 0;
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::uint64_t shown = g_frames.load();
        const auto delays = timing_log_latencies(host.config_root());
        if (delays.empty()) {
            std::printf("%2d s: %3llu frames shown\n", s, static_cast<unsigned long long>(shown - shown_before));
        } else {
            std::printf("%2d s: %3llu frames shown, median latency so far %.0f ms\n", s,
                        static_cast<unsigned long long>(shown - shown_before), percentile_ms(delays, 0.5));
        }
        std::fflush(stdout);
        shown_before = shown;
    }

    const std::uint32_t ticks = obs_get_total_frames() - ticks_before;
    const std::uint32_t lagged = obs_get_lagged_frames() - lagged_before;
    obs_remove_raw_video_callback(keep_output, nullptr);
    {
        std::lock_guard<std::mutex> hold(g_output_lock);
        std::ofstream out(argv[3], std::ios::binary);
        out.write(reinterpret_cast<const char*>(g_output.data()), static_cast<std::streamsize>(g_output.size()));
        std::printf("output: %ux%u\n", g_width, g_height);
    }
    obs_set_output_source(0, nullptr);
    obs_scene_release(scene);
    obs_source_remove_audio_capture_callback(source, count_sound, nullptr);
    obs_source_filter_remove(source, counter);
    corvantine::test::ObsHost::release_and_wait(counter);
    corvantine::test::ObsHost::release_and_wait(source);  // ends the watch: the timing log is complete

    const auto delays = timing_log_latencies(host.config_root());
    const auto counts = picture_counts(host.lines());
    const auto count = [&](const char* name) {
        const auto found = counts.find(name);
        return static_cast<unsigned long long>(found == counts.end() ? 0 : found->second);
    };
    std::printf("frames sent by the stand-in:   %llu\n", static_cast<unsigned long long>(frames_sent(argv[4])));
    if (counts.empty()) {
        std::printf("the module logged no counts of its pictures\n");
    } else {
        std::uint64_t own = 0, left = 0;
        const std::string own_list = listed(counts, kModuleRules, own);
        const std::string left_list = listed(counts, kLeftOver, left);
        std::printf("pictures the module handed to OBS:   %llu\n", count("handed"));
        std::printf("  shown on OBS's ticks:              %llu\n", count("shown"));
        std::printf("  replaced, OBS skipped their tick:  %llu\n", count("before the pick"));
        std::printf("dropped by the module's own rules:   %llu%s\n", static_cast<unsigned long long>(own),
                    own_list.c_str());
        if (left != 0) {
            std::printf("on their way at a restart, a stall or the end:  %llu%s\n",
                        static_cast<unsigned long long>(left), left_list.c_str());
        }
        if (count(kReordered) != 0) {
            std::printf("frames whose picture came with a later one (reordered): %llu\n", count(kReordered));
        }
        if (const std::string other = unnamed(counts); !other.empty()) {
            std::printf("other counts of the module: %s\n", other.c_str());
        }
    }
    std::printf("ticks OBS ran in the %d seconds: %u, of which it skipped (lagged) %u\n", seconds, ticks, lagged);
    std::printf("frames shown by OBS:           %llu\n", static_cast<unsigned long long>(g_frames.load()));
    std::printf("capture to shown, median:      %.1f ms (camera's capture to the picture handed to OBS on its tick)\n",
                percentile_ms(delays, 0.5));
    std::printf("capture to shown, 99th pct:    %.1f ms\n", percentile_ms(delays, 0.99));
    std::printf("sound chunks OBS received:     %llu\n",
                static_cast<unsigned long long>(g_sound.load()));
    host.shutdown();
    return 0;
}
