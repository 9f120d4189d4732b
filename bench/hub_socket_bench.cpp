// Hub socket throughput over loopback TCP, against a plain recv loop of the same
// bytes on the same kind of connection (goal: within 1.1 times its time at 20 KB
// and 200 KB) and against memcpy: a camera at 60 fps of 200 KB pictures needs
// 12 MB/s. An 8 MiB message in 129 fragments, with and without a ping between
// fragments, shows that a message at the limit is gathered without quadratic
// copying. "allocs" counts the reading thread's allocations per message (goal: 0).

#include <benchmark/benchmark.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_measure.h"
#include "plugin/socket/hub_socket.h"
#include "protocol/ws/socket.h"

namespace {

using corvantine::plugin::HubSocket;
using corvantine::protocol::Socket;

// An unmasked frame, as Tessary writes them.
std::vector<std::uint8_t> frame_of(std::uint8_t first, std::size_t size) {
    std::vector<std::uint8_t> frame = {first};
    if (size < 126) {
        frame.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 65535) {
        frame.push_back(126);
        frame.push_back(static_cast<std::uint8_t>(size >> 8));
        frame.push_back(static_cast<std::uint8_t>(size));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    for (std::size_t i = 0; i < size; ++i) frame.push_back(static_cast<std::uint8_t>(i * 7));
    return frame;
}

std::vector<std::uint8_t> binary_frame(std::size_t size) { return frame_of(0x82, size); }

// The largest fragment with a 4-byte header, so that the frames of 8 MiB stay within the frame limit.
constexpr std::size_t kFragmentBytes = 65535;

// One message of `size` bytes in fragments of 64 KiB less one byte, a ping after each but the last when asked.
std::vector<std::uint8_t> fragmented_message(std::size_t size, bool pings) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < size; at += kFragmentBytes) {
        const bool last = at + kFragmentBytes >= size;
        const std::uint8_t first = static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (at == 0 ? 0x02 : 0x00));
        const auto frame = frame_of(first, std::min(kFragmentBytes, size - at));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        if (!last && pings) {
            const auto ping = frame_of(0x89, 4);
            bytes.insert(bytes.end(), ping.begin(), ping.end());
        }
    }
    return bytes;
}

// A connected loopback pair: the reader for the HubSocket, the writer for a thread.
std::pair<Socket, Socket> loopback_pair() {
    if (!corvantine::protocol::ensure_winsock()) std::abort();
    Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener.get(), 1);
    auto local = listener.local_address();
    auto reader = Socket::connect(*local, std::chrono::milliseconds(1000));
    Socket writer(accept(listener.get(), nullptr, nullptr));
    return {std::move(*reader), std::move(writer)};
}

// Reads messages of `size` payload bytes that a thread writes as `bytes` again and again.
void read_hub_messages(benchmark::State& state, const std::vector<std::uint8_t>& bytes, std::size_t size) {
    auto [reader, writer] = loopback_pair();
    std::atomic<bool> stop = false;
    const Socket& w = writer;
    std::thread feeder([&] {
        while (!stop && w.write_all(bytes)) {
        }
    });
    // The pongs that the hub sends back are read and dropped.
    std::thread drain([&] {
        std::vector<std::uint8_t> sink(65536);
        for (;;) {
            auto got = w.read(sink);
            if (!got || *got == 0) return;
        }
    });
    HubSocket hub(std::move(reader));
    // Warm: the buffers reach their size.
    for (int i = 0; i < 4; ++i) {
        for (;;) {
            auto message = corvantine::plugin::read_hub_message(hub, 1000000);
            if (!message || *message) break;
        }
    }
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        for (;;) {
            auto message = corvantine::plugin::read_hub_message(hub, 1000000);
            if (!message) {
                state.SkipWithError(message.error().c_str());
                break;
            }
            if (*message) {
                if ((*message)->size() != size) state.SkipWithError("a message of the wrong size");
                benchmark::DoNotOptimize((*message)->data());
                break;
            }
        }
    }
    measure.finish(size, true);
    stop = true;
    // Both ends shut, so a write blocked on a full connection ends too.
    static_cast<void>(hub.socket().shutdown(SD_BOTH));
    static_cast<void>(w.shutdown(SD_BOTH));
    feeder.join();
    drain.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_HubSocketMessages(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    read_hub_messages(state, binary_frame(size), size);
}

void BM_HubSocketFragmented(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    read_hub_messages(state, fragmented_message(size, state.range(1) != 0), size);
}

// The same frames read with plain receives on the same kind of connection: the
// floor that the hub socket is measured against. Each receive asks for as much
// as the hub socket's largest can be (its buffer grows to at most one more
// message than its move share, or the frame limit, and a receive room), so the
// floor makes no more receives than the hub socket does.
void BM_RecvLoop(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> frame = binary_frame(size);
    auto [reader, writer] = loopback_pair();
    std::atomic<bool> stop = false;
    const auto& w = writer;
    std::thread feeder([&] {
        while (!stop && w.write_all(frame)) {
        }
    });
    std::vector<std::uint8_t> buffer(
        std::min<std::size_t>((corvantine::plugin::kHubMoveShare + 1) * frame.size(),
                              corvantine::plugin::kHubMessageFrameLimit) +
        corvantine::plugin::kHubReceiveRoom);
    std::size_t carried = 0;  // bytes of the next frame already received
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        std::size_t have = carried;
        while (have < frame.size()) {
            auto got = reader.read(buffer);
            if (!got || *got == 0) {
                state.SkipWithError("the receive failed");
                break;
            }
            have += *got;
        }
        carried = have - frame.size();
        benchmark::DoNotOptimize(buffer.data());
    }
    measure.finish(size, true);
    stop = true;
    // Both ends, or a writer blocked on a full connection never returns.
    static_cast<void>(reader.shutdown(SD_BOTH));
    static_cast<void>(w.shutdown(SD_BOTH));
    feeder.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_MemcpyMessages(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> from = binary_frame(size);
    std::vector<std::uint8_t> to(from.size());
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    measure.finish(size);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// 20 KB and 200 KB: pictures of a 1080p60 camera; 8 MiB: the largest message.
BENCHMARK(BM_HubSocketMessages)->Arg(20 * 1000)->Arg(200 * 1000)->Arg(8 * 1024 * 1024)->UseRealTime();
BENCHMARK(BM_RecvLoop)->Arg(20 * 1000)->Arg(200 * 1000)->Arg(8 * 1024 * 1024)->UseRealTime();
BENCHMARK(BM_HubSocketFragmented)->Args({8 * 1024 * 1024, 0})->Args({8 * 1024 * 1024, 1})->UseRealTime();
BENCHMARK(BM_MemcpyMessages)->Arg(20 * 1000)->Arg(200 * 1000)->Arg(8 * 1024 * 1024);

}  // namespace
