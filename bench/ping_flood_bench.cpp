// A message of many small fragments with a ping after each, read by the range
// reader and by the hub socket: the cost must grow with the bytes alone, not
// with the number of control frames between the fragments. The fragments alone
// (no pings) are the reference; bytes/s should stay flat as the count grows.

#include <benchmark/benchmark.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "plugin/socket/hub_socket.h"
#include "protocol/ws/socket.h"
#include "protocol/ws/ws_frame.h"

namespace {

using namespace corvantine::protocol;
using corvantine::plugin::HubSocket;

constexpr std::size_t kFragmentBytes = 10;

// `fragments` ten-byte fragments of one binary message, each followed by a
// ping when `pings`; masked as a client would, or not as Tessary does.
std::vector<std::uint8_t> flood(std::size_t fragments, bool pings) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> frame;
    const std::vector<std::uint8_t> payload(kFragmentBytes, 0x5a);
    const std::vector<std::uint8_t> ping_payload = {'k', 'a'};
    for (std::size_t i = 0; i < fragments; ++i) {
        const std::span<const std::uint8_t> parts[] = {payload};
        build_ws_frame(frame, i == 0 ? kWsBinary : kWsContinuation, parts, std::nullopt);
        if (i + 1 < fragments) frame[0] &= 0x7F;  // FIN only on the last
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        if (pings && i + 1 < fragments) {
            const std::span<const std::uint8_t> ping[] = {ping_payload};
            build_ws_frame(frame, kWsPing, ping, std::nullopt);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
    }
    return bytes;
}

void report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["ns/fragment"] = benchmark::Counter(
        static_cast<double>(state.iterations() * static_cast<std::size_t>(state.range(0))),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void RangeReader(benchmark::State& state) {
    const auto fragments = static_cast<std::size_t>(state.range(0));
    const bool pings = state.range(1) != 0;
    std::vector<std::uint8_t> bytes = flood(fragments, pings);
    WsRangeReader reader;
    WsMessage message;
    for (auto _ : state) {
        std::span<std::uint8_t> cursor(bytes);
        std::size_t messages = 0;
        while (!cursor.empty()) {
            if (!reader.read(cursor, 8 * 1024 * 1024, message)) {
                state.SkipWithError("the flood did not read");
                return;
            }
            ++messages;
        }
        if (message.opcode != kWsBinary || message.payload.size() != fragments * kFragmentBytes ||
            messages != (pings ? fragments : 1)) {
            state.SkipWithError("the message did not come out whole");
            return;
        }
        benchmark::DoNotOptimize(message.payload.data());
    }
    report(state, bytes.size());
}

std::pair<Socket, Socket> loopback_pair() {
    if (!ensure_winsock()) std::abort();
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

// The hub socket reads the flood as Tessary would send it, and answers the
// pings; the peer's side drains the pongs so that they never block.
void HubSocketReader(benchmark::State& state) {
    const auto fragments = static_cast<std::size_t>(state.range(0));
    const bool pings = state.range(1) != 0;
    const std::vector<std::uint8_t> bytes = flood(fragments, pings);
    for (auto _ : state) {
        state.PauseTiming();
        auto [reader, writer] = loopback_pair();
        std::thread peer([&bytes, w = std::move(writer)] {
            std::thread drain([&w] {
                std::vector<std::uint8_t> sink(65536);
                while (true) {
                    auto got = w.read(sink);
                    if (!got || *got == 0) return;
                }
            });
            static_cast<void>(w.write_all(bytes));
            drain.join();
        });
        HubSocket hub(std::move(reader));
        state.ResumeTiming();
        for (;;) {
            auto message = corvantine::plugin::read_hub_message(hub, 1'000'000);
            if (!message) {
                state.SkipWithError(message.error().c_str());
                break;
            }
            if (*message) {
                if ((*message)->size() != fragments * kFragmentBytes) state.SkipWithError("a short message");
                break;
            }
        }
        state.PauseTiming();
        static_cast<void>(hub.socket().shutdown(SD_BOTH));
        peer.join();
        state.ResumeTiming();
    }
    report(state, bytes.size());
}

void Counts(benchmark::internal::Benchmark* b) {
    for (const int pings : {0, 1}) {
        for (const int fragments : {1000, 5000, 20000, 80000}) b->Args({fragments, pings});
    }
    b->ArgNames({"fragments", "pings"});
}

BENCHMARK(RangeReader)->Apply(Counts);
BENCHMARK(HubSocketReader)->Apply(Counts)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
