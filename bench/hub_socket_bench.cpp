// Hub socket throughput over loopback TCP, against memcpy of the same payloads:
// a camera at 60 fps of 200 KB pictures needs 12 MB/s; the 8 MiB limit case shows
// that a message at the limit is gathered without quadratic copying.

#include <benchmark/benchmark.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "plugin/socket/hub_socket.h"
#include "protocol/ws/socket.h"

namespace {

using corvantine::plugin::HubSocket;
using corvantine::protocol::Socket;

// An unmasked binary frame, as Tessary writes them.
std::vector<std::uint8_t> binary_frame(std::size_t size) {
    std::vector<std::uint8_t> frame = {0x82};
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

void BM_HubSocketMessages(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    auto [reader, writer] = loopback_pair();
    const std::vector<std::uint8_t> frame = binary_frame(size);
    std::atomic<bool> stop = false;
    std::thread feeder([&, w = std::move(writer)] {
        while (!stop && w.write_all(frame)) {
        }
    });
    HubSocket hub(std::move(reader));
    for (auto _ : state) {
        for (;;) {
            auto message = corvantine::plugin::read_hub_message(hub, 1000000);
            if (!message) {
                state.SkipWithError(message.error().c_str());
                break;
            }
            if (*message) {
                benchmark::DoNotOptimize((*message)->data());
                break;
            }
        }
    }
    stop = true;
    static_cast<void>(hub.socket().shutdown(SD_BOTH));
    feeder.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_MemcpyMessages(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> from = binary_frame(size);
    std::vector<std::uint8_t> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// 200 KB: one picture of a 60 fps camera; 8 MiB: the largest message.
BENCHMARK(BM_HubSocketMessages)->Arg(200 * 1000)->Arg(8 * 1024 * 1024)->UseRealTime();
BENCHMARK(BM_MemcpyMessages)->Arg(200 * 1000)->Arg(8 * 1024 * 1024);

}  // namespace
