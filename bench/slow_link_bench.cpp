// The camera sender on a slow link: a hub on loopback that reads at 1, 3 or
// 5 Mbit/s through a small receive buffer, then at 20 Mbit/s. Goals: the
// capture-to-receipt delay of the pictures, from the fourth second of the slow
// link on, stays at or under 500 ms at the 99th percentile; once the link
// recovers, the target rate is back above 8 Mbit/s within 15 s.
// Run on two cores: taskset -c 0,1 build/main/bench/slow_link_bench (about 75 s)

#include <benchmark/benchmark.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/sender/camera_sender.h"
#include "protocol/timing/now_us.h"
#include "protocol/wire/camera_message.h"
#include "protocol/wire/control_message.h"
#include "protocol/ws/ws_handshake.h"

namespace {

using namespace corvantine::protocol;
using namespace std::chrono_literals;

constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kFrameUs = 1'000'000 / kFps;
constexpr int kSlowSeconds = 15;
constexpr std::uint64_t kSettleUs = 3'000'000;
constexpr int kLongestRecoverySeconds = 40;
constexpr std::uint32_t kRecoveredRate = 8'000'000;
constexpr std::uint32_t kFastLink = 20'000'000;
constexpr int kReceiveBuffer = 8192;

// A hub that takes one camera connection and reads it at a rate it can be
// told to change, answering probes; it notes when each picture was read whole.
class SlowHub {
public:
    SlowHub() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Small before listening, so that the window the hub offers stays small.
        const DWORD receive_buffer = kReceiveBuffer;
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                   sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        int length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowHub() {
        stop_ = true;
        shutdown(listener_, SD_BOTH);
        if (connection_ != INVALID_SOCKET) shutdown(connection_, SD_BOTH);
        thread_.join();
        closesocket(listener_);
        if (connection_ != INVALID_SOCKET) closesocket(connection_);
        WSACleanup();
    }

    std::uint16_t port() const { return port_; }
    void set_rate(std::uint32_t bits_per_second) { rate_ = bits_per_second; }

    struct Receipt {
        std::uint64_t capture_us;
        std::uint64_t read_us;
    };
    std::vector<Receipt> receipts() {
        std::lock_guard guard(lock_);
        return receipts_;
    }

private:
    void run() {
        connection_ = accept(listener_, nullptr, nullptr);
        if (connection_ == INVALID_SOCKET) return;
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && recv(connection_, &c, 1, 0) == 1) head += c;
        std::string key;
        for (std::size_t at = 0; at < head.size();) {
            const std::size_t end = head.find("\r\n", at);
            if (end == std::string::npos) break;
            std::string line = head.substr(at, end - at);
            at = end + 2;
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            if (lower.rfind("sec-websocket-key:", 0) == 0) {
                key = line.substr(18);
                key.erase(0, key.find_first_not_of(' '));
            }
        }
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " + ws_accept_value(key) + "\r\ncorvantine-hub: Bench\r\n\r\n";
        send(connection_, answer.data(), static_cast<int>(answer.size()), 0);

        std::vector<std::uint8_t> pending;
        std::vector<std::uint8_t> chunk(4096);
        auto next_read = std::chrono::steady_clock::now();
        while (!stop_) {
            std::this_thread::sleep_until(next_read);
            const int got = recv(connection_, reinterpret_cast<char*>(chunk.data()), static_cast<int>(chunk.size()), 0);
            if (got <= 0) return;
            // The link's pace: the next read waits for the time these bytes take.
            const auto now = std::chrono::steady_clock::now();
            next_read = std::max(next_read, now - 5ms) +
                        std::chrono::nanoseconds(std::uint64_t(got) * 8 * 1'000'000'000 / rate_.load());
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + got);
            take_frames(pending);
        }
    }

    // Every whole WebSocket frame at the front of `pending`.
    void take_frames(std::vector<std::uint8_t>& pending) {
        std::size_t at = 0;
        for (;;) {
            if (pending.size() - at < 2) break;
            const std::uint8_t* p = pending.data() + at;
            std::size_t header = 2;
            std::uint64_t length = p[1] & 0x7F;
            if (length == 126) {
                header += 2;
                if (pending.size() - at < header) break;
                length = std::uint64_t(p[2]) << 8 | p[3];
            } else if (length == 127) {
                header += 8;
                if (pending.size() - at < header) break;
                length = 0;
                for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
            }
            const bool masked = (p[1] & 0x80) != 0;
            const std::size_t mask_at = header;
            if (masked) header += 4;
            if (pending.size() - at < header + length) break;
            std::vector<std::uint8_t> payload(p + header, p + header + length);
            if (masked) {
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= p[mask_at + i % 4];
            }
            at += header + length;
            if ((p[0] & 0x0F) == 2) message(payload);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void message(const std::vector<std::uint8_t>& payload) {
        const std::uint64_t read_us = now_us();
        auto decoded = CameraMessage::decode(payload);
        if (!decoded) return;
        if (const auto* frame = decoded->get_if<MediaFrame>()) {
            if (frame->track != Track::Video) return;
            std::lock_guard guard(lock_);
            receipts_.push_back({frame->capture_us, read_us});
        } else if (const auto* probe = decoded->get_if<Probe>()) {
            Bytes answer;
            ControlMessage::encode(ControlMessage(ControlMessage::ProbeAnswer{probe->probe_id, probe->sender_us, read_us}),
                                   answer);
            std::vector<std::uint8_t> frame = {0x82, static_cast<std::uint8_t>(answer.size())};
            frame.insert(frame.end(), answer.begin(), answer.end());
            send(connection_, reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()), 0);
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    SOCKET connection_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::atomic<std::uint32_t> rate_{1'000'000};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<Receipt> receipts_;
};

StreamConfig stream_config() {
    StreamConfig config;
    config.width = 1920;
    config.height = 1080;
    config.fps = kFps;
    config.record = {1, 2, 3, 4};
    return config;
}

// An encoder that follows the sender's target rate: each picture a 60th of a
// second of it, a key picture three times that every two seconds and whenever
// one is asked for.
struct Encoder {
    CameraSender& sender;
    bool want_key = true;
    int frame = 0;
    SenderStatus push() {
        const SenderStatus status = sender.status();
        want_key = want_key || status.key_frame_wanted || frame % (2 * kFps) == 0;
        const std::size_t bytes = status.rate / kFps / 8 * (want_key ? 3 : 1);
        const std::vector<std::uint8_t> payload(bytes, want_key ? 0x26 : 0x02);
        const std::uint64_t now = now_us();
        sender.push_frame({payload, now, now, kFrameUs, 0, want_key});
        want_key = false;
        ++frame;
        return status;
    }
};

void BM_SlowLinkThenRecovery(benchmark::State& state) {
    const auto link = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        SlowHub hub;
        hub.set_rate(link);
        SenderConfig config;
        config.camera_id = "bench";
        config.device_label = "OBS";
        config.camera_name = "OBS";
        auto spawned = CameraSender::spawn(config);
        if (!spawned) {
            state.SkipWithError(spawned.error().c_str());
            return;
        }
        CameraSender& sender = *spawned;
        sender.set_stream_config(stream_config());
        sender.set_hub_pairing({"127.0.0.1:" + std::to_string(hub.port()), std::nullopt, std::nullopt});
        while (!sender.status().streaming) std::this_thread::sleep_for(5ms);

        Encoder encoder{sender};
        const std::uint64_t start_us = now_us();
        auto due = std::chrono::steady_clock::now();
        std::vector<std::uint32_t> rates;
        for (int i = 0; i < kSlowSeconds * static_cast<int>(kFps); ++i) {
            std::this_thread::sleep_until(due);
            due += std::chrono::microseconds(kFrameUs);
            const SenderStatus status = encoder.push();
            if (i % kFps == 0) rates.push_back(status.rate);
        }
        const std::uint64_t recovered_at_us = now_us();
        hub.set_rate(kFastLink);
        double recovery_s = -1;
        for (int i = 0; i < kLongestRecoverySeconds * static_cast<int>(kFps); ++i) {
            std::this_thread::sleep_until(due);
            due += std::chrono::microseconds(kFrameUs);
            const SenderStatus status = encoder.push();
            if (i % kFps == 0) rates.push_back(status.rate);
            if (status.rate > kRecoveredRate) {
                recovery_s = static_cast<double>(now_us() - recovered_at_us) / 1e6;
                break;
            }
        }
        sender.stop();

        std::vector<std::uint64_t> delays;
        for (const SlowHub::Receipt& r : hub.receipts()) {
            if (r.capture_us >= start_us + kSettleUs && r.capture_us < recovered_at_us) {
                delays.push_back(r.read_us - r.capture_us);
            }
        }
        std::sort(delays.begin(), delays.end());
        auto percentile = [&](double p) {
            return delays.empty() ? 0.0 : static_cast<double>(delays[static_cast<std::size_t>(p * (delays.size() - 1))]);
        };
        std::fprintf(stderr, "link %u bit/s, rate each second (bit/s):", link);
        for (std::uint32_t rate : rates) std::fprintf(stderr, " %u", rate);
        std::fprintf(stderr, "\n");
        state.counters["link_mbps"] = link / 1e6;
        state.counters["pictures_read"] = static_cast<double>(delays.size());
        state.counters["delay_p50_ms"] = percentile(0.5) / 1000.0;
        state.counters["delay_p99_ms"] = percentile(0.99) / 1000.0;
        state.counters["delay_max_ms"] = percentile(1.0) / 1000.0;
        state.counters["recovery_s"] = recovery_s;  // -1: not within the longest wait
    }
}
BENCHMARK(BM_SlowLinkThenRecovery)->Arg(1'000'000)->Arg(3'000'000)->Arg(5'000'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
