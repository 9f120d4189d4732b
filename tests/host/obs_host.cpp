#include "obs_host.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>
#include <obs-nix-platform.h>
#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef CORVANTINE_MODULE_PATH
#error "CORVANTINE_MODULE_PATH names the built module"
#endif

namespace corvantine::test {

namespace {

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "obs test host: %s\n", what);
        std::abort();
    }
}

// libobs unloads its graphics stack (its OpenGL module, Mesa, LLVM) at exit, before
// the leak checker reports the driver state they never free. Kept loaded, those
// reports name the library they came from, which the leak suppressions match,
// however short the stack the sanitizers' fast unwinder recorded.
void keep_loaded_libraries_until_exit() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
                static_cast<std::vector<std::string>*>(found)->push_back(info->dlpi_name);
            }
            return 0;
        },
        &names);
    for (const std::string& name : names) (void)dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

std::uint32_t g_canvas_width = 320;
std::uint32_t g_canvas_height = 180;

}  // namespace

void ObsHost::set_canvas(std::uint32_t width, std::uint32_t height) {
    g_canvas_width = width;
    g_canvas_height = height;
}

ObsHost& ObsHost::get() {
    static ObsHost* host = [] {
        auto* h = new ObsHost();
        std::atexit([] { ObsHost::get().shutdown(); });
        return h;
    }();
    return *host;
}

ObsHost::ObsHost() {
    base_set_log_handler(&ObsHost::on_log, this);
    // Mesa's software rasteriser: the machines running tests have no graphics adapter.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    // It starts a drawing thread for every core: with one test program per core
    // running at once, a big machine would be more crowded than a small one.
    setenv("LP_NUM_THREADS", "2", 0);
    // A display server busy with other test programs on a loaded machine may
    // refuse a connection for a moment: it is asked again for up to 30 s.
    display_ = XOpenDisplay(nullptr);
    for (int tries = 0; display_ == nullptr && tries < 300 && std::getenv("DISPLAY") != nullptr; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        display_ = XOpenDisplay(nullptr);
    }
    must(display_ != nullptr, "no X display (run under xvfb-run -a)");
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(display_);

    config_root_ = (std::filesystem::temp_directory_path() /
                    ("corvantine-obs-host-" + std::to_string(static_cast<long>(getpid()))))
                       .string();
    std::filesystem::create_directories(config_root_);
    must(obs_startup("en-US", config_root_.c_str(), nullptr), "obs_startup failed");

    obs_video_info video = {};
    video.graphics_module = "libobs-opengl";
    video.fps_num = 30;
    video.fps_den = 1;
    video.base_width = video.output_width = g_canvas_width;
    video.base_height = video.output_height = g_canvas_height;
    video.output_format = VIDEO_FORMAT_NV12;
    video.gpu_conversion = true;
    video.colorspace = VIDEO_CS_709;
    video.range = VIDEO_RANGE_PARTIAL;
    video.scale_type = OBS_SCALE_BILINEAR;
    must(obs_reset_video(&video) == OBS_VIDEO_SUCCESS, "obs_reset_video failed");

    obs_audio_info audio = {};
    audio.samples_per_sec = 48000;
    audio.speakers = SPEAKERS_STEREO;
    must(obs_reset_audio(&audio), "obs_reset_audio failed");
    keep_loaded_libraries_until_exit();
    running_ = true;
}

obs_module_t* ObsHost::load_module() {
    if (module_ != nullptr) return module_;
    obs_module_t* module = nullptr;
    const int opened = obs_open_module(&module, CORVANTINE_MODULE_PATH, "");
    if (opened != MODULE_SUCCESS) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back("obs test host: obs_open_module returned " + std::to_string(opened));
        logged_at_.push_back(std::chrono::steady_clock::now());
        return nullptr;
    }
    if (!obs_init_module(module)) return nullptr;
    module_ = module;
    return module_;
}

void ObsHost::on_log(int level, const char* format, va_list args, void* param) {
    (void)level;
    const auto logged_at = std::chrono::steady_clock::now();
    auto* host = static_cast<ObsHost*>(param);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
    std::lock_guard<std::mutex> hold(host->lock_);
    host->lines_.push_back(std::move(line));
    host->logged_at_.push_back(logged_at);
}

std::vector<std::string> ObsHost::lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

std::vector<std::string> ObsHost::lines_containing(const std::string& part) const {
    std::vector<std::string> found;
    for (const std::string& line : lines()) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

void ObsHost::clear_lines() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
    logged_at_.clear();
}

bool ObsHost::wait_for_line(const std::function<bool(const std::string&)>& match,
                            std::chrono::milliseconds timeout) {
    return wait_for_line_logged(match, timeout).has_value();
}

std::optional<std::chrono::steady_clock::time_point> ObsHost::wait_for_line_logged(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        std::vector<std::string> lines;
        std::vector<std::chrono::steady_clock::time_point> logged_at;
        {
            std::lock_guard<std::mutex> hold(lock_);
            lines = lines_;
            logged_at = logged_at_;
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (match(lines[i])) return logged_at[i];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

void ObsHost::set_filter_add(const std::string& filter_id, FilterAdd filter_add) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [id, callback] : filter_adds_) {
        if (id == filter_id) {
            callback = filter_add;
            return;
        }
    }
    filter_adds_.emplace_back(filter_id, filter_add);
}

void ObsHost::add_filter(obs_source_t* parent, obs_source_t* filter) {
    obs_source_filter_add(parent, filter);
    const char* type = obs_source_get_unversioned_id(filter);
    FilterAdd filter_add = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& [id, callback] : filter_adds_) {
            if (type != nullptr && id == type) filter_add = callback;
        }
    }
    // OBS calls it on the thread that added the filter, holding no lock of its own.
    if (filter_add != nullptr) filter_add(obs_obj_get_data(filter), parent);
}

void ObsHost::release_and_wait(obs_source_t* source) {
    obs_source_release(source);
    obs_wait_for_destroy_queue();
}

void ObsHost::shutdown() {
    if (!running_) return;
    running_ = false;
    // Sources first; libobs destroys them on its own queue, which must drain
    // before obs_shutdown unloads the modules.
    obs_wait_for_destroy_queue();
    obs_shutdown();
    base_set_log_handler(nullptr, nullptr);
    if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
    std::error_code ignored;
    std::filesystem::remove_all(config_root_, ignored);
}

}  // namespace corvantine::test
