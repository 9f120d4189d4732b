#pragma once
// A folder of a timing-log test's own, its files read back, and the timings
// of made-up frames.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "plugin/source/timing_log.h"

namespace corvantine::plugin {

namespace fs = std::filesystem;

// A fresh folder with a parent of its own, so that nothing can land beside it unseen.
class TempFolder {
public:
    TempFolder() {
        static int count = 0;
        parent_ = fs::temp_directory_path() /
                  ("corvantine-timing-" + std::to_string(getpid()) + "-" + std::to_string(++count));
        fs::remove_all(parent_);
        folder_ = parent_ / "config";
        fs::create_directories(folder_);
    }
    ~TempFolder() { fs::remove_all(parent_); }
    const fs::path& parent() const { return parent_; }
    std::string path() const { return folder_.string(); }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.insert(entry.path().filename().string());
        return names;
    }

private:
    fs::path parent_;
    fs::path folder_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline FrameTiming timing(std::uint32_t seq, bool key = false) {
    FrameTiming t;
    t.epoch = 7;
    t.seq = seq;
    t.keyframe = key;
    t.bytes = 1000 + seq;
    t.capture_us = 5'000'000'000 + seq * 33'333;
    t.recv_us = 1'814'400'000'000 + seq * 33'333;
    t.decoded_us = t.recv_us + 4'000;
    t.due_us = t.decoded_us + 40'000;
    return t;
}

}  // namespace corvantine::plugin
