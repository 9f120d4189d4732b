// A phone link's receive path at 1080p60: a phone played here (its masked
// client frames built ahead, 42 KB of video each, as 20 Mbit/s at 60 frames a
// second gives) is found on the simulated network and streams to a link that
// 1 or 4 watcher threads pop from. One iteration: one frame sent, until every
// watcher popped it. Reported per frame: link_cpu_us, the "corvantine-direct"
// thread's CPU time; allocs, the process's heap allocations (the phone and the
// watchers here allocate nothing, so they are the link's); p50_us and p99_us,
// the time from the phone's send to the last watcher's pop.
// Run on two cores: taskset -c 0,1 build/main/bench/phone_link_bench

#include <benchmark/benchmark.h>
#include <corvantine_platform/dns_sd.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "bench_measure.h"
#include "common/thread_name.h"
#include "plugin/direct/direct_camera.h"
#include "plugin/direct/direct_phones.h"
#include "protocol/timing/now_us.h"
#include "protocol/wire/camera_message.h"
#include "protocol/ws/ws_frame.h"
#include "protocol/ws/ws_handshake.h"

namespace {

using namespace corvantine;
using Clock = std::chrono::steady_clock;

// 20 Mbit/s at 60 frames a second is 20,000,000 / 8 / 60 ≈ 41,667 bytes a frame, rounded up to
// 42,000.
constexpr std::size_t kFrameBytes = 42'000;
// Sequence numbers 0, 60, 120 and so on are key frames, one a second at 60 fps.
constexpr std::uint32_t kKeyEvery = 60;

// The phone's send times and the watchers' pop times are both read from this steady clock, so
// their difference is a latency.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The phone: a listening socket announced on the simulated network, and the
// one connection the link dials.
class BenchPhone {
public:
    BenchPhone() {
        (void)protocol::ensure_winsock();
        // The address is zero apart from family and host, so the bind asks for port 0 and the
        // system picks a free port; getsockname below reads it back.
        listener_ = protocol::Socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(listener_.get(), 1);
        int length = sizeof at;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
        corvantine_platform::dns_sd::Service service;
        // The id "cam-bench" announced here must match settings.camera and the id header sent in
        // accept_and_start, or the link would not pick this phone.
        service.instance = L"Bench phone._corvantine-camera._tcp.local";
        service.ipv4 = {127, 0, 0, 1};
        service.port = port_;
        service.txt = {{L"id", L"cam-bench"}};
        corvantine_platform::dns_sd::publish(service);
        // The payload is filled once and sent with every frame; the message and scratch buffers
        // get headroom over the payload so that, cleared and reused for each send, they need not
        // grow.
        payload_.assign(kFrameBytes, 0x5a);
        message_.reserve(kFrameBytes + 64);
        scratch_.reserve(kFrameBytes + 128);
    }

    // Takes the link's connection, opens the WebSocket and starts the stream;
    // what went wrong otherwise.
    std::optional<std::string> accept_and_start() {
        // Blocks until the link dials, so it is called only after the first watcher has started
        // the link.
        const SOCKET raw = ::accept(listener_.get(), nullptr, nullptr);
        if (raw == INVALID_SOCKET) return "no connection";
        socket_ = protocol::Socket(raw);
        (void)socket_.set_nodelay(true);
        const std::array<protocol::HttpHeader, 2> headers = {protocol::HttpHeader{"corvantine-camera", "Bench"},
                                                             protocol::HttpHeader{"corvantine-camera-id", "cam-bench"}};
        // Although the link dialled, the phone sends the upgrade request, acting as the WebSocket
        // client on the connection it accepted.
        const std::string request =
            protocol::build_upgrade_request("phone", "/", protocol::ws_key_from_seed(7), headers);
        if (!socket_.write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))) {
            return "the request was not taken";
        }
        std::string head;
        std::uint8_t byte = 0;
        // The answer is read one byte at a time so that no byte past the blank line ending the
        // head is taken from the socket; its status and headers are not checked.
        while (!head.ends_with("\r\n\r\n")) {
            auto read = socket_.read(std::span(&byte, 1));
            if (!read || *read == 0) return "no answer: " + head;
            head.push_back(static_cast<char>(byte));
        }
        protocol::Hello hello;
        hello.camera_id = "cam-bench";
        hello.camera_name = "Bench";
        protocol::StreamConfig config;
        config.epoch = 1;
        config.width = 1920;
        config.height = 1080;
        config.fps = 60;
        config.record = protocol::Bytes(40, 1);
        protocol::CameraStatus status;
        status.capabilities = protocol::CameraStatus::kAcceptsOnAir;
        // Hello, configuration and status go in this order; the first failed send stops the rest
        // and the start fails.
        if (!send(protocol::CameraMessage{hello}) || !send(protocol::CameraMessage{config}) ||
            !send(protocol::CameraMessage{status})) {
            return "the stream could not start";
        }
        return std::nullopt;
    }

    // One video frame stamped with the send time on the phone's clock.
    bool send_frame(std::uint64_t capture_us) {
        protocol::MediaFrame frame;
        frame.epoch = 1;
        // Tested before the increment, so the first frame, sequence 0, is a key frame.
        frame.key_frame = sequence_ % kKeyEvery == 0;
        frame.sequence = sequence_++;
        frame.capture_us = capture_us;
        frame.queued_us = capture_us;
        frame.duration_us = 16'667;
        frame.payload = payload_;
        return send(protocol::CameraMessage{frame});
    }

private:
    // Encodes the message into message_, then sends it as one binary WebSocket frame masked with a
    // fixed key, as client frames must be; false when either encoding or sending fails.
    bool send(const protocol::CameraMessage& message) {
        message_.clear();
        if (!protocol::CameraMessage::encode(message, message_)) return false;
        const std::array<std::span<const std::uint8_t>, 1> parts = {message_};
        return protocol::send_ws_frame(socket_, protocol::kWsBinary, parts, protocol::WsMaskKey{{1, 2, 3, 4}},
                                       scratch_)
            .has_value();
    }

    protocol::Socket listener_;
    protocol::Socket socket_;
    std::uint16_t port_ = 0;
    std::uint32_t sequence_ = 0;
    protocol::Bytes payload_;
    protocol::Bytes message_;
    std::vector<std::uint8_t> scratch_;
};

// One watcher thread's state: stop is checked between pops, and popped_ns is overwritten by each
// counted pop, so it holds the latest one.
struct Watcher {
    std::optional<plugin::DirectWatch> watch;
    std::atomic<std::uint64_t> taken{0};  // video frames popped
    std::atomic<std::int64_t> popped_ns{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Reads another thread's CPU-time clock in microseconds, e.g. 2 s and 500,000 ns give 2,000,500;
// returns 0 when the clock id cannot be had.
double thread_cpu_us(pthread_t thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
    timespec at{};
    clock_gettime(clock, &at);
    return static_cast<double>(at.tv_sec) * 1e6 + static_cast<double>(at.tv_nsec) * 1e-3;
}

void BM_PhoneLinkReceive(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    // Each run starts with an empty simulated network, so only this run's phone is found.
    corvantine_platform::dns_sd::reset();
    auto direct = plugin::new_direct_state("Bench", "00112233445566778899aabbccddeeff", std::nullopt);
    direct->log = [](std::string_view) {};
    BenchPhone phone;
    while (plugin::list_direct_phones(*direct).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    plugin::SourceSettings settings;
    settings.hub = "http://127.0.0.1:1";
    settings.camera = "cam-bench";

    std::vector<std::unique_ptr<Watcher>> watchers;
    for (std::size_t i = 0; i < count; ++i) {
        auto w = std::make_unique<Watcher>();
        w->watch = plugin::start_direct_camera(direct, settings, false);
        if (!w->watch) {
            state.SkipWithError("no link");
            break;
        }
        if (i == 0) {
            if (const auto failure = phone.accept_and_start()) {
                state.SkipWithError(failure->c_str());
                break;
            }
        }
        watchers.push_back(std::move(w));
    }
    // On any failure the watchers made so far are dropped and the link is shut down; no watcher
    // thread has started yet.
    if (watchers.size() != count) {
        watchers.clear();
        plugin::shutdown_direct(*direct);
        return;
    }
    for (auto& w : watchers) {
        Watcher* raw = w.get();
        raw->thread = std::thread([raw] {
            name_this_thread("corvantine-camera");
            const auto& queue = raw->watch->queue();
            while (!raw->stop.load()) {
                const plugin::PhonePop popped = queue->pop(100'000);
                if (popped.closed) return;
                // Timed-out pops and messages whose first byte is not 3 are not counted; the loop
                // then returns to check stop.
                if (!popped.message || (*popped.message)[0] != 3) continue;
                raw->popped_ns.store(now_ns());
                raw->taken.fetch_add(1);
            }
        });
    }
    // The link thread's handle is read under the state's lock; its CPU clock is read before and
    // after the timed loop.
    pthread_t link_thread{};
    {
        const std::lock_guard hold(direct->lock);
        link_thread = direct->direct_threads.front().thread.native_handle();
    }
    // Every queue past its first key frame.
    std::uint64_t sent = 0;
    // Spins, yielding, until every watcher has counted as many frames as were sent.
    const auto catch_up = [&] {
        for (auto& w : watchers) {
            while (w->taken.load() < sent) std::this_thread::yield();
        }
    };
    // Warm-up: 60 frames 2 ms apart, the first a key frame, so every queue is past its first key
    // frame; the counts are then reset so the timed loop starts from zero.
    for (int i = 0; i < 60; ++i) {
        phone.send_frame(protocol::now_us());
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    catch_up();
    for (auto& w : watchers) w->taken.store(0);
    sent = 0;

    std::vector<double> latencies;
    // Room for 65,536 latencies; recording stops at capacity so push_back never reallocates while
    // timing, and the 3,000 iterations all fit.
    latencies.reserve(1 << 16);
    const double cpu_before = thread_cpu_us(link_thread);
    const std::size_t allocs_before = bench::allocation_count();
    for (auto _ : state) {
        const std::int64_t sent_ns = now_ns();
        if (!phone.send_frame(protocol::now_us())) {
            state.SkipWithError("the link closed");
            break;
        }
        ++sent;
        catch_up();
        std::int64_t last = 0;
        // After catch_up every watcher has popped this frame, so the latest pop time among them is
        // the last watcher's.
        for (auto& w : watchers) last = std::max(last, w->popped_ns.load());
        if (latencies.size() < latencies.capacity()) latencies.push_back(static_cast<double>(last - sent_ns) * 1e-3);
    }
    const std::size_t allocs = bench::allocation_count() - allocs_before;
    const double cpu = thread_cpu_us(link_thread) - cpu_before;
    // At least 1, so a run whose first send failed does not divide by zero.
    const auto frames = static_cast<double>(std::max<std::uint64_t>(sent, 1));
    state.counters["link_cpu_us"] = cpu / frames;
    state.counters["allocs"] = static_cast<double>(allocs) / frames;
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        // For 3,000 latencies the index is 3,000 * 99 / 100 = 2,970; min keeps it in range for
        // small counts, e.g. 1 latency gives index 0.
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    // Each watcher sees stop when its current pop returns, at the latest after its timeout, so the
    // joins end; the link is shut down only after the watchers are gone.
    for (auto& w : watchers) w->stop.store(true);
    for (auto& w : watchers) w->thread.join();
    watchers.clear();
    plugin::shutdown_direct(*direct);
}

BENCHMARK(BM_PhoneLinkReceive)->Arg(1)->Arg(4)->Iterations(3000)->UseRealTime();

}  // namespace
