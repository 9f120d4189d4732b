#pragma once
// Helpers for driving a camera sender against the Tessary stand-in.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/standin_process.h"
#include "protocol/sender/camera_sender.h"
#include "protocol/timing/now_us.h"

namespace corvantine::test {

inline protocol::SenderConfig test_sender_config(const std::string& name = "Stage Left") {
    protocol::SenderConfig config;
    config.camera_id = "3f0c9a2e-uuid";
    config.device_label = "OBS";
    config.camera_name = name;
    return config;
}

inline protocol::StreamConfig test_stream_config(std::uint16_t fps = 30) {
    protocol::StreamConfig config;
    config.width = 1920;
    config.height = 1080;
    config.fps = fps;
    config.record = {0x01, 0x02, 0x03, 0x04};
    config.audio = protocol::AudioConfig{48'000, 2, {0x11, 0x90}};
    return config;
}

inline protocol::HubPairing pairing_to(int port, std::optional<std::string> name = std::nullopt,
                                       std::optional<std::string> id = std::nullopt) {
    return {"127.0.0.1:" + std::to_string(port), std::move(name), std::move(id)};
}

inline protocol::CameraSender spawn_sender(const protocol::SenderConfig& config = test_sender_config()) {
    auto sender = protocol::CameraSender::spawn(config);
    if (!sender) throw std::runtime_error(sender.error());
    return std::move(*sender);
}

// Polls the sender's status until `done` holds for it or the time runs out.
inline std::optional<protocol::SenderStatus> await_status(
    protocol::CameraSender& sender, const std::function<bool(const protocol::SenderStatus&)>& done,
    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        protocol::SenderStatus status = sender.status();
        if (done(status)) return status;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A record of one frame the stand-in read, or of another event.
struct IngestLog {
    std::vector<nlohmann::json> frames;  // "ingest-frame" records
    std::vector<std::string> faults;     // "ingest-fault" texts
};

// Reads records until `done` holds for the log or the time runs out; faults are kept.
// The bound is generous: on a loaded machine of two cores under ThreadSanitizer, a
// stream takes many times its real pace.
inline bool read_until(StandinProcess& standin, IngestLog& log, const std::function<bool(const nlohmann::json&)>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto record = standin.next_record(left);
        if (!record) return false;
        if ((*record)["event"] == "ingest-fault") log.faults.push_back((*record)["text"]);
        if ((*record)["event"] == "ingest-frame") log.frames.push_back(*record);
        if (done(*record)) return true;
    }
}

inline std::string message_type(const nlohmann::json& frame) {
    return frame.contains("message") ? frame["message"]["type"].get<std::string>() : "";
}

// A picture of a given size, with its duration at a frame rate.
inline void push_picture(protocol::CameraSender& sender, bool key, std::uint32_t duration_us, std::size_t bytes = 1200) {
    std::vector<std::uint8_t> payload(bytes, key ? 0x26 : 0x02);
    const std::uint64_t now = protocol::now_us();
    sender.push_frame({payload, now, now, duration_us, 0, key});
}

inline void push_sound(protocol::CameraSender& sender) {
    const std::uint8_t payload[6] = {0x21, 0x10, 0x05, 0x00, 0xa0, 0x1c};
    const std::uint64_t now = protocol::now_us();
    sender.push_frame({payload, now, now, 21'333, 1, false});
}

}  // namespace corvantine::test
