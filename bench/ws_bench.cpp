// WebSocket framing speed: a masked write (frame built in the reused scratch
// array) and a frame read (into a reused message) of 20 KB, 200 KB, 1 MB and 8 MiB
// payloads, against a plain memcpy of the same bytes and against Boost.Beast's
// in-place masking. "allocs" counts heap allocations per message once warm;
// "x_memcpy" is the speed as a fraction of memcpy's (goal: 0.5 or more).

#include <benchmark/benchmark.h>

#include <boost/beast/websocket/detail/mask.hpp>

#include <cstring>
#include <vector>

#include "bench_measure.h"

#include "protocol/ws/ws_frame.h"

namespace {

using namespace corvantine::protocol;

constexpr WsMaskKey kKey{0x37, 0xFA, 0x21, 0x3D};

std::vector<std::uint8_t> payload_of(std::size_t size) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return payload;
}


void MaskedWrite(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto payload = payload_of(size);
    std::vector<std::uint8_t> scratch;
    const std::span<const std::uint8_t> parts[] = {payload};
    build_ws_frame(scratch, kWsBinary, parts, kKey);  // warm
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        build_ws_frame(scratch, kWsBinary, parts, kKey);
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
    }
    measure.finish(size);
}

void FrameRead(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> frame;
    const auto payload = payload_of(size);
    const std::span<const std::uint8_t> parts[] = {payload};
    build_ws_frame(frame, kWsBinary, parts, kKey);
    WsMessage message;
    WsRangeReader reader;
    std::span<std::uint8_t> cursor(frame);
    if (!reader.read(cursor, 8 * 1024 * 1024, message) || message.payload != payload) {
        state.SkipWithError("the frame did not read back");
        return;
    }
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        cursor = std::span<std::uint8_t>(frame);
        auto read = reader.read(cursor, 8 * 1024 * 1024, message);
        benchmark::DoNotOptimize(read);
        benchmark::DoNotOptimize(message.payload.data());
        benchmark::ClobberMemory();
    }
    measure.finish(size);
}

void Memcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto payload = payload_of(size);
    std::vector<std::uint8_t> out(size + 14);
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        std::memcpy(out.data() + 14, payload.data(), size);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    measure.finish(size);
}

void BeastMaskInPlace(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto buffer = payload_of(size);
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        boost::beast::websocket::detail::prepared_key key{kKey[0], kKey[1], kKey[2], kKey[3]};
        boost::beast::websocket::detail::mask_inplace(boost::asio::mutable_buffer(buffer.data(), buffer.size()), key);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    measure.finish(size);
}

void OurMaskInPlace(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto buffer = payload_of(size);
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        ws_mask_copy(buffer.data(), buffer.data(), buffer.size(), kKey);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    measure.finish(size);
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(20 * 1000)->Arg(200 * 1000)->Arg(1000 * 1000)->Arg(8 * 1024 * 1024); }

BENCHMARK(MaskedWrite)->Apply(Sizes);
BENCHMARK(FrameRead)->Apply(Sizes);
BENCHMARK(Memcpy)->Apply(Sizes);
BENCHMARK(BeastMaskInPlace)->Apply(Sizes);
BENCHMARK(OurMaskInPlace)->Apply(Sizes);

}  // namespace
