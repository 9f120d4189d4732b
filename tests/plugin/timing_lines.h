#pragma once
// A timing log in a scratch folder whose lines the tests read back, and
// decoded pictures in memory whose buffers go back to a real pool.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/decode/d3d11/payload_pool.h"
#include "plugin/decode/d3d11/pooled_picture.h"
#include "plugin/source/queue/queued_frame.h"
#include "plugin/source/timing_log_file.h"

namespace corvantine::plugin::test_support {

class ScratchLog {
public:
    ScratchLog() {
        static int count = 0;
        folder_ = std::filesystem::temp_directory_path() /
                  ("corvantine-lines-" + std::to_string(getpid()) + "-" + std::to_string(++count));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        auto created = create_timing_log(folder_.string(), "test", 1);
        if (created) {
            path_ = created->path;
            log.emplace(std::move(created->file));
        }
    }
    ~ScratchLog() {
        log.reset();
        std::filesystem::remove_all(folder_);
    }

    // Closes the log and returns its lines without their line feeds.
    std::vector<std::string> lines() {
        log.reset();
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::optional<TimingLog> log;

private:
    std::filesystem::path folder_;
    std::string path_;
};

// "epoch,seq,keyframe,bytes,capture,recv,decoded,due,," for a frame not shown.
inline std::string unshown_line(const FrameTiming& t) {
    std::ostringstream line;
    line << t.epoch << ',' << t.seq << ',' << (t.keyframe ? 1 : 0) << ',' << t.bytes << ',' << t.capture_us << ','
         << t.recv_us << ',' << t.decoded_us << ',' << t.due_us << ",,";
    return line.str();
}

inline FrameTiming timing_due(std::uint32_t seq, std::uint64_t due_us) {
    FrameTiming t;
    t.epoch = 3;
    t.seq = seq;
    t.bytes = 500 + seq;
    t.capture_us = 9'000'000 + seq;
    t.recv_us = 1'814'400'000'000 + seq;
    t.decoded_us = t.recv_us + 1;
    t.due_us = due_us;
    return t;
}

// A decoded picture already read back into a 6-byte buffer of the pool.
inline QueuedFrame frame_in_memory(const PayloadPoolHandle& pool, std::uint32_t seq, std::uint64_t due_us) {
    PooledPicture picture(pool, decoder::DecodedPicture{}, 2, 2);
    PictureBytes bytes(6, static_cast<std::uint8_t>(seq));
    picture.become_bytes(std::move(bytes));
    return QueuedFrame{std::move(picture), timing_due(seq, due_us)};
}

}  // namespace corvantine::plugin::test_support
