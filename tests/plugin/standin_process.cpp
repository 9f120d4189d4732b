#include "standin_process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace corvantine::test {

namespace {

// A fresh script file in the build folder, whose path reads the same to a
// Linux child of a Windows test under wine.
std::string write_script(const nlohmann::json& script) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path folder = std::filesystem::path(CORVANTINE_BUILD_DIR) / "tessary-scripts";
    std::filesystem::create_directories(folder);
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string name = "script-" + std::to_string(std::random_device{}()) + "-" + std::to_string(stamp) + "-" +
                             std::to_string(counter.fetch_add(1)) + ".json";
    const std::string path = std::string(CORVANTINE_BUILD_DIR) + "/tessary-scripts/" + name;
    std::ofstream out(folder / name, std::ios::binary);
    out << script.dump();
    if (!out.flush()) throw std::runtime_error("no script file");
    return path;
}

}  // namespace

StandinProcess::StandinProcess(const nlohmann::json& script)
    : script_path_(write_script(script)),
      child_({CORVANTINE_PYTHON, std::string(CORVANTINE_PEERS_DIR) + "/tessary_standin.py", script_path_}) {
    if (!child_.started()) throw std::runtime_error("the Tessary stand-in did not start");
    // A 1080p clip is made before the port opens: minutes on a loaded machine.
    const auto listening = next_event("listening", std::chrono::seconds(180));
    if (!listening) throw std::runtime_error("the Tessary stand-in did not start");
    port_ = (*listening)["port"].get<int>();
}

StandinProcess::~StandinProcess() {
    // The end of its input ends the stand-in; one that does not end within 2 s is killed.
    child_.close_input();
    std::string rest;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    ChildProcess::Read read = ChildProcess::Read::Data;
    while (read == ChildProcess::Read::Data && std::chrono::steady_clock::now() < deadline) {
        read = child_.read(rest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
    }
    if (read == ChildProcess::Read::End) {
        child_.wait();
    } else {
        child_.kill();
    }
    std::error_code ignored;
    std::filesystem::remove(script_path_, ignored);
}

std::optional<nlohmann::json> StandinProcess::next_record(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t line_end = pending_.find('\n');
        if (line_end != std::string::npos) {
            const std::string line = pending_.substr(0, line_end);
            pending_.erase(0, line_end + 1);
            return nlohmann::json::parse(line);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (child_.read(pending_, left) != ChildProcess::Read::Data) return std::nullopt;
    }
}

std::optional<nlohmann::json> StandinProcess::next_event(const std::string& event, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto record = next_record(left);
        if (!record) return std::nullopt;
        if ((*record)["event"] == event) return record;
    }
}

void StandinProcess::cue() {
    if (!child_.write("cue\n")) throw std::runtime_error("the stand-in took no cue");
}

}  // namespace corvantine::test
