#include "threads_named.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvantine::test {

std::size_t threads_named(const std::string& kernel_name) {
    // The module keeps its own copy of the platform's thread registry, so the
    // kernel's names are the ones to read.
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == kernel_name;
    }
    return count;
}

bool threads_named_become(const std::string& kernel_name, std::size_t count) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        if (threads_named(kernel_name) == count) return true;
    }
    return false;
}

}  // namespace corvantine::test
