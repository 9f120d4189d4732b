// The camera watch's receive path per 1080p60 frame, without the GPU: the hub
// socket's read of a camera message over loopback TCP, the message decode and
// the sequence gate, then the slice parse and the picture parameters, against
// one memcpy of the frame's payload measured in the same run.
// Goal: per frame at most 2 x memcpy + 20 us ("goal_us"; "holds" is 1 when it does).
// Run on two cores: taskset -c 0,1 build/main/bench/receive_path_bench

#include <benchmark/benchmark.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdlib>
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

// An unmasked binary WebSocket frame, as Tessary writes them.
void put_ws_frame(const Bytes& payload, Bytes& out) {
    out.push_back(0x82);
    const std::size_t size = payload.size();
    if (size < 126) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 65535) {
        out.insert(out.end(), {126, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    }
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
    std::optional<decoder::HevcStream> stream;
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
            if (video->frame.key_frame || !stream) {
                auto opened = decoder::parse_config_record(b.record, true, std::nullopt);
                if (!opened) {
                    state.SkipWithError(opened.error().fmt().c_str());
                    return false;
                }
                stream.emplace(std::move(*opened));
            }
            // The decoder's own call: its parse keeps its lists from frame to frame.
            if (auto parsed = decoder::parse_sample(*stream, video->frame.payload, parse); !parsed) {
                state.SkipWithError(parsed.error().fmt().c_str());
                return false;
            }
            benchmark::DoNotOptimize(parse.picture.pic_params);
            decoder::finish_picture(parse.picture, *stream);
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
    measure.finish(mean_payload, true);
    const double per_frame_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(std::max<std::size_t>(state.iterations(), 1));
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

}  // namespace
