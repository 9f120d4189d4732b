#include "source_status.h"

#include <chrono>
#include <thread>

namespace corvantine::test {

std::string status_of(obs_source_t* source) {
    obs_properties_destroy(obs_source_properties(source));
    obs_data_t* settings = obs_source_get_settings(source);
    std::string text = obs_data_get_default_string(settings, "status");
    obs_data_release(settings);
    return text;
}

bool status_becomes(obs_source_t* source, const std::string& text, std::chrono::milliseconds timeout) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    for (auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        if (status_of(source) == text) return true;
    }
    return status_of(source) == text;
}

}  // namespace corvantine::test
