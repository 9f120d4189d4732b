// The camera watch's receive path, without the GPU: the hub socket's read of a
// camera message over loopback TCP, the message decode and the sequence gate.
//
// BM_ReceivePath1080p60: per frame of a 1080p60 clip, with the slice parse and
// the picture parameters of a decoder opened once, as the module opens it,
// against one memcpy of the frame's payload measured in the same run.
// Goal: per frame at most 2 x memcpy + 20 us ("goal_us"; "holds" is 1 when it
// does), and no allocation per frame ("allocs" 0).
//
// BM_ReceivePathBySize: messages of 20 KB to the hub's payload limit, read,
// decoded and gated, in rounds that alternate with plain receives of the same
// bytes over a second connection of the same kind ("raw_us"), so that the
// ratio "x_raw" (wall) and "x_raw_cpu" (the reading thread's CPU time) come
// from the same stretch of the run. Goal: "x_raw" at most 1.3 from 200 KB up
// ("holds"), where the cost a byte rules; no allocation per message.
//
// Run on one core, its feeder threads beside it: taskset -c 11 build/main/bench/receive_path_bench

#include <benchmark/benchmark.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <semaphore>
#include <thread>
#include <vector>

#include "bench_measure.h"
#include "hevc_bench_stream.h"
#include "decoder/hevc/hevc_stream.h"
#include "decoder/hevc/prepared_picture.h"
#include "plugin/socket/hub_socket.h"
#include "plugin/source/admit_message.h"
#include "plugin/source/sequence_gate.h"
#include "protocol/wire/camera_message.h"
#include "protocol/ws/socket.h"

namespace {

using namespace corvantine;
using Bytes = std::vector<std::uint8_t>;

using Stream = bench::HevcBenchStream;

Stream read_stream() { return bench::read_hevc_bench_stream(RECEIVE_BENCH_STREAM); }

// The header of an unmasked binary WebSocket frame, as Tessary writes them.
void put_ws_header(std::size_t size, Bytes& out) {
    out.push_back(0x82);
    if (size < 126) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 65535) {
        out.insert(out.end(), {126, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    }
}

void put_ws_frame(const Bytes& payload, Bytes& out) {
    put_ws_header(payload.size(), out);
    out.insert(out.end(), payload.begin(), payload.end());
}

std::pair<protocol::Socket, protocol::Socket> loopback_pair() {
    if (!protocol::ensure_winsock()) std::abort();
    protocol::Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener.get(), 1);
    auto local = listener.local_address();
    auto reader = protocol::Socket::connect(*local, std::chrono::milliseconds(1000));
    protocol::Socket writer(accept(listener.get(), nullptr, nullptr));
    return {std::move(*reader), std::move(writer)};
}

void BM_ReceivePath1080p60(benchmark::State& state) {
    const Stream b = read_stream();
    if (b.samples.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    // The clip as camera messages on the wire, its sequence running on over each
    // loop; the clip starts with its only key frame, so the gate passes every frame.
    Bytes wire;
    std::size_t payload_bytes = 0;
    for (std::size_t i = 0; i < b.samples.size(); ++i) {
        protocol::MediaFrame frame;
        frame.epoch = 1;
        frame.track = protocol::Track::Video;
        frame.key_frame = i == 0;
        frame.sequence = static_cast<std::uint32_t>(i);
        frame.capture_us = 1'000'000 + i * 16'666;
        frame.queued_us = frame.capture_us;
        frame.duration_us = 16'666;
        frame.payload = b.samples[i];
        Bytes message;
        protocol::encode_media_frame(frame, message);
        put_ws_frame(message, wire);
        payload_bytes += b.samples[i].size();
    }
    const std::size_t mean_payload = payload_bytes / b.samples.size();

    auto [reader, writer] = loopback_pair();
    std::atomic<bool> stop = false;
    const protocol::Socket& w = writer;
    std::thread feeder([&] {
        while (!stop && w.write_all(wire)) {
        }
    });
    plugin::HubSocket hub(std::move(reader));
    plugin::SequenceGate gate;
    // The decoder reads the stream's configuration once, when it opens; each
    // loop of the clip starts at its key frame, which the open stream takes.
    auto opened = decoder::parse_config_record(b.record, true, std::nullopt);
    if (!opened) {
        state.SkipWithError(opened.error().fmt().c_str());
        return;
    }
    decoder::HevcStream stream = std::move(*opened);
    decoder::SampleParse parse;
    std::size_t frames = 0, refused = 0;

    // One frame: read, decode, gate, parse; a new loop of the clip starts a new stream.
    auto one_frame = [&]() -> bool {
        for (;;) {
            auto message = plugin::read_hub_message(hub, 1'000'000);
            if (!message) {
                state.SkipWithError(message.error().c_str());
                return false;
            }
            if (!*message) continue;
            const plugin::MessageKind kind = plugin::admit_message(**message, gate);
            const auto* video = kind.get_if<plugin::MessageKind::VideoAccepted>();
            if (!video) {
                ++refused;
                return true;
            }
            // The decoder's own call: its parse keeps its lists from frame to frame.
            if (auto parsed = decoder::parse_sample(stream, video->frame.payload, parse); !parsed) {
                state.SkipWithError(parsed.error().fmt().c_str());
                return false;
            }
            benchmark::DoNotOptimize(parse.picture.pic_params);
            decoder::finish_picture(parse.picture, stream);
            ++frames;
            return true;
        }
    };
    // Warm over two loops of the clip (the gate sees the sequence restart as a gap
    // and waits for the key frame that starts each loop).
    for (std::size_t i = 0; i < 2 * b.samples.size(); ++i) {
        if (!one_frame()) break;
    }
    refused = 0;
    const double memcpy_us = bench::memcpy_seconds(mean_payload) * 1e6;
    const auto start = std::chrono::steady_clock::now();
    bench::Measure measure(state);
    for (auto _ : state) {
        if (!one_frame()) break;
    }
    // Taken before the measure's own memcpy calibration, which is no part of a frame.
    const double per_frame_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(std::max<std::size_t>(state.iterations(), 1));
    measure.finish(mean_payload, true);
    stop = true;
    static_cast<void>(hub.socket().shutdown(SD_BOTH));
    static_cast<void>(w.shutdown(SD_BOTH));
    feeder.join();
    const double goal_us = 2 * memcpy_us + 20;
    state.counters["payload_KB"] = static_cast<double>(mean_payload) / 1000.0;
    state.counters["per_frame_us"] = per_frame_us;
    state.counters["memcpy_us"] = memcpy_us;
    state.counters["goal_us"] = goal_us;
    state.counters["holds"] = per_frame_us <= goal_us ? 1 : 0;
    state.counters["refused"] = static_cast<double>(refused);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ReceivePath1080p60)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Writes one message of the round at each release, so that a connection is
// quiet outside its own rounds and neither side's writes land in the other's.
class RoundFeeder {
public:
    RoundFeeder(const protocol::Socket& socket, std::size_t message_bytes) : socket_(socket) {
        payload_.resize(message_bytes - protocol::kMediaFrameHeaderBytes);
        for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<std::uint8_t>(i * 7);
        thread_ = std::thread([this, message_bytes] {
            protocol::MediaFrame frame;
            frame.epoch = 1;
            frame.track = protocol::Track::Video;
            frame.duration_us = 16'666;
            for (std::uint32_t sequence = 0;; ++sequence) {
                messages_.acquire();
                if (stop_) return;
                // Each a key frame, so the gate passes every one whatever came before.
                frame.key_frame = true;
                frame.sequence = sequence;
                frame.capture_us = 1'000'000 + std::uint64_t{sequence} * 16'666;
                frame.queued_us = frame.capture_us;
                Bytes head;
                put_ws_header(message_bytes, head);
                const std::size_t at = head.size();
                head.resize(at + protocol::kMediaFrameHeaderBytes);
                protocol::write_media_frame_header(
                    frame, std::span<std::uint8_t, protocol::kMediaFrameHeaderBytes>(head.data() + at,
                                                                                     protocol::kMediaFrameHeaderBytes));
                if (!socket_.write_all(head) || !socket_.write_all(payload_)) return;
            }
        });
    }
    ~RoundFeeder() {
        stop_ = true;
        messages_.release();
        static_cast<void>(socket_.shutdown(SD_BOTH));
        thread_.join();
    }
    void feed(std::size_t messages) { messages_.release(static_cast<std::ptrdiff_t>(messages)); }

private:
    const protocol::Socket& socket_;
    Bytes payload_;
    std::counting_semaphore<> messages_{0};
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Bytes moved in each round, so that a round at every size is long beside a
// context switch and spans many messages of the connection's stream.
constexpr std::size_t kRoundBytes = std::size_t{64} << 20;

void BM_ReceivePathBySize(benchmark::State& state) {
    const auto message_bytes = static_cast<std::size_t>(state.range(0));
    Bytes head;
    put_ws_header(message_bytes, head);
    const std::size_t frame_bytes = head.size() + message_bytes;
    const std::size_t per_round = std::max<std::size_t>(8, kRoundBytes / frame_bytes);

    auto [reader, writer] = loopback_pair();
    auto [raw_reader, raw_writer] = loopback_pair();
    plugin::HubSocket hub(std::move(reader));
    std::optional<RoundFeeder> feeder, raw_feeder;
    feeder.emplace(writer, message_bytes);
    raw_feeder.emplace(raw_writer, message_bytes);
    plugin::SequenceGate gate;
    // The plain receives ask for as much as the hub socket's largest receive can:
    // at most one more message than its move share, or the frame limit, and a
    // receive room; so they make no more receives than the hub socket.
    Bytes raw_buffer(std::min<std::size_t>((plugin::kHubMoveShare + 1) * frame_bytes, plugin::kHubMessageFrameLimit) +
                     plugin::kHubReceiveRoom);

    const auto path_round = [&]() -> bool {
        feeder->feed(per_round);
        for (std::size_t got = 0; got < per_round;) {
            auto message = plugin::read_hub_message(hub, 1'000'000);
            if (!message) {
                state.SkipWithError(message.error().c_str());
                return false;
            }
            if (!*message) continue;
            const plugin::MessageKind kind = plugin::admit_message(**message, gate);
            const auto* video = kind.get_if<plugin::MessageKind::VideoAccepted>();
            if (video == nullptr || video->frame.payload.size() != message_bytes - protocol::kMediaFrameHeaderBytes) {
                state.SkipWithError("a message was not a whole accepted video frame");
                return false;
            }
            benchmark::DoNotOptimize(video->frame.payload.data());
            ++got;
        }
        return true;
    };
    const auto raw_round = [&]() -> bool {
        raw_feeder->feed(per_round);
        for (std::size_t left = per_round * frame_bytes; left > 0;) {
            auto got = raw_reader.read(std::span(raw_buffer).first(std::min(left, raw_buffer.size())));
            if (!got || *got == 0) {
                state.SkipWithError("the plain receive failed");
                return false;
            }
            benchmark::DoNotOptimize(raw_buffer.data());
            left -= *got;
        }
        return true;
    };
    // Warm: the hub socket's buffer reaches its size, both connections their windows.
    if (!path_round() || !raw_round()) return;

    double path_s = 0, raw_s = 0, path_cpu = 0, raw_cpu = 0;
    bench::Measure measure(state);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double cpu = bench::thread_cpu_seconds();
        if (!path_round()) break;
        const double path = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        path_s += path;
        path_cpu += bench::thread_cpu_seconds() - cpu;
        start = std::chrono::steady_clock::now();
        cpu = bench::thread_cpu_seconds();
        if (!raw_round()) break;
        raw_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        raw_cpu += bench::thread_cpu_seconds() - cpu;
        state.SetIterationTime(path);
    }
    // The plain receives allocate nothing, so every allocation counted is the path's.
    measure.finish(0, true);
    feeder.reset();
    raw_feeder.reset();
    static_cast<void>(hub.socket().shutdown(SD_BOTH));
    static_cast<void>(raw_reader.shutdown(SD_BOTH));

    const double messages = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) *
                            static_cast<double>(per_round);
    const double x_raw = raw_s > 0 ? path_s / raw_s : 0;
    state.counters["allocs"] = state.counters["allocs"] / static_cast<double>(per_round);
    state.counters["message_KB"] = static_cast<double>(message_bytes) / 1000.0;
    state.counters["path_us"] = path_s / messages * 1e6;
    state.counters["raw_us"] = raw_s / messages * 1e6;
    state.counters["path_ns_per_byte"] = path_s / messages / static_cast<double>(frame_bytes) * 1e9;
    state.counters["x_raw"] = x_raw;
    state.counters["x_raw_cpu"] = raw_cpu > 0 ? path_cpu / raw_cpu : 0;
    if (message_bytes >= 200'000) state.counters["holds"] = x_raw <= 1.3 ? 1 : 0;
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(messages * static_cast<double>(message_bytes)));
}
// 20 KB and 200 KB: pictures of a 1080p60 camera; 1 MB: a key frame near the
// cameras' top rate; 8 MB and the payload limit (8 MiB): the largest messages.
BENCHMARK(BM_ReceivePathBySize)
    ->Arg(20'000)
    ->Arg(200'000)
    ->Arg(1'000'000)
    ->Arg(8'000'000)
    ->Arg(static_cast<std::int64_t>(plugin::kHubMessagePayloadLimit))
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

}  // namespace
