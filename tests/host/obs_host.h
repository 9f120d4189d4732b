#pragma once
// Real libobs for tests: started once per test program under an X display with
// the OpenGL renderer on Mesa's software rasteriser, video reset so that ticks
// run, every log line captured, and shut down in the order libobs needs.

#include <obs.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvantine::test {

class ObsHost {
public:
    // Starts libobs on first use; it is shut down when the program ends.
    static ObsHost& get();
    // The canvas OBS draws at, before the first get(); the tests' own is 320x180.
    static void set_canvas(std::uint32_t width, std::uint32_t height);

    // Opens and initialises the built module; returns the handle, or nullptr with a failure recorded.
    obs_module_t* load_module();
    obs_module_t* module() const { return module_; }

    // Every log line so far, formatted as OBS would print it, without a level prefix.
    std::vector<std::string> lines() const;
    // The lines so far that contain `part`.
    std::vector<std::string> lines_containing(const std::string& part) const;
    void clear_lines();
    // Waits until a line satisfies `match` or the time is up.
    bool wait_for_line(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout);
    // The same, giving when the line was logged, as the logging thread read the clock.
    std::optional<std::chrono::steady_clock::time_point> wait_for_line_logged(
        const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout);

    // The module-config folder handed to libobs at start-up.
    const std::string& config_root() const { return config_root_; }

    // OBS 30 and later call a filter type's filter_add right after
    // obs_source_filter_add has put the filter on its parent; libobs 29's record
    // has no such callback, so a test names it here for the filter's type id.
    using FilterAdd = void (*)(void* data, obs_source_t* parent);
    void set_filter_add(const std::string& filter_id, FilterAdd filter_add);
    // obs_source_filter_add, then the filter_add named for the filter's type, as OBS 30 does.
    void add_filter(obs_source_t* parent, obs_source_t* filter);

    // Releases a source and waits until libobs has destroyed it.
    static void release_and_wait(obs_source_t* source);

    void shutdown();

    ObsHost(const ObsHost&) = delete;
    ObsHost& operator=(const ObsHost&) = delete;

private:
    ObsHost();
    static void on_log(int level, const char* format, va_list args, void* param);

    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    std::vector<std::chrono::steady_clock::time_point> logged_at_;  // one for each line
    std::vector<std::pair<std::string, FilterAdd>> filter_adds_;
    obs_module_t* module_ = nullptr;
    std::string config_root_;
    void* display_ = nullptr;
    bool running_ = false;
};

}  // namespace corvantine::test
