// Reading a decoded 1080p picture back as tight NV12, against a plain memcpy of
// the same bytes ("x_memcpy"); "allocs" per read-back are the system's own
// (goal: 0 once warm), "platform_allocs" the simulated device's. The first reads
// with a copy of its own; the second with no copy at all, the card's part
// alone; the third as the camera source and the picture output read a
// picture, into a buffer of the decoder's pool given back after.

#include <benchmark/benchmark.h>
#include <corvantine_platform/video_device.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bench_measure.h"
#include "decoder/d3d11/hevc_decoder.h"
#include "decoder/d3d11/read_back.h"
#include "plugin/decode/d3d11/camera_decoder.h"
#include "plugin/decode/d3d11/payload_pool.h"
#include "plugin/decode/d3d11/pooled_picture.h"

namespace {

using namespace corvantine::decoder;

constexpr std::size_t kWidth = 1920, kHeight = 1080;

std::vector<std::uint8_t> read_file(const char* name) {
    std::ifstream in(std::string(CORVANTINE_DECODER_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first picture of the stream as one length-prefixed sample.
std::vector<std::uint8_t> first_sample(const std::vector<std::uint8_t>& annex_b) {
    std::vector<std::uint8_t> sample;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= annex_b.size(); ++i) {
        if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 1) starts.push_back(i + 3);
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annex_b.size();
        while (end > starts[k] && annex_b[end - 1] == 0) --end;
        const auto size = static_cast<std::uint32_t>(end - starts[k]);
        for (int shift = 24; shift >= 0; shift -= 8) sample.push_back(static_cast<std::uint8_t>(size >> shift));
        sample.insert(sample.end(), annex_b.begin() + starts[k], annex_b.begin() + end);
    }
    return sample;
}

// The copy the camera source makes: the visible rows and columns, tightly.
void copy_visible(const PlaneView& y, const PlaneView& uv, std::uint8_t* out) {
    for (std::size_t row = 0; row < kHeight; ++row) std::memcpy(out + row * kWidth, y.bytes.data() + row * y.row_pitch, kWidth);
    std::uint8_t* out_uv = out + kWidth * kHeight;
    for (std::size_t row = 0; row < kHeight / 2; ++row) {
        std::memcpy(out_uv + row * kWidth, uv.bytes.data() + row * uv.row_pitch, kWidth);
    }
}

// The stream's first picture, decoded on a simulated adapter, and its decoder,
// kept open while the picture is read.
struct FirstPicture {
    std::optional<HevcDecoder> decoder;
    std::vector<DecodedPicture> pictures;
};

// False, with the benchmark skipped, when the picture does not decode.
bool decode_first_picture(benchmark::State& state, FirstPicture& into) {
    corvantine_platform::set_adapters({corvantine_platform::hevc_adapter(L"GPU", {1, 0})});
    auto opened = HevcDecoder::open(read_file("camera_1080p.hvcc"), std::nullopt, 1);
    if (!opened) {
        state.SkipWithError(opened.error().fmt().c_str());
        return false;
    }
    into.decoder.emplace(std::move(*opened));
    const auto sample = first_sample(read_file("camera_1080p.hevc"));
    if (auto decoded = into.decoder->decode({sample, 1}, into.pictures); !decoded) {
        state.SkipWithError(decoded.error().fmt().c_str());
        return false;
    }
    return true;
}

void BM_ReadBack1080p(benchmark::State& state) {
    FirstPicture first;
    if (!decode_first_picture(state, first)) return;
    std::vector<std::uint8_t> out(kWidth * kHeight * 3 / 2);
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        auto read = read_back_picture(first.pictures[0], [&](const PlaneView& y, const PlaneView& uv) {
            copy_visible(y, uv, out.data());
        });
        if (!read) state.SkipWithError("read-back failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    measure.finish(out.size(), true);
}
BENCHMARK(BM_ReadBack1080p);

// The card's part of a read-back alone: the copy into the staging texture and
// its map, with a copy function that takes nothing; the pooled read-back less
// this is the module's own copy.
void BM_ReadBackWithoutCopy1080p(benchmark::State& state) {
    FirstPicture first;
    if (!decode_first_picture(state, first)) return;
    std::size_t handed = 0;
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        auto read = read_back_picture(first.pictures[0], [&](const PlaneView& y, const PlaneView& uv) {
            handed = y.bytes.size() + uv.bytes.size();
        });
        if (!read) state.SkipWithError("read-back failed");
        benchmark::DoNotOptimize(handed);
        benchmark::ClobberMemory();
    }
    measure.finish(kWidth * kHeight * 3 / 2, true);
}
BENCHMARK(BM_ReadBackWithoutCopy1080p);

void BM_PooledReadBack1080p(benchmark::State& state) {
    FirstPicture first;
    if (!decode_first_picture(state, first)) return;
    const auto pool = std::make_shared<corvantine::plugin::PayloadPool>();
    auto read_one = [&] {
        corvantine::plugin::PooledPicture picture(pool, first.pictures[0], kWidth, kHeight);
        corvantine::plugin::read_picture_nv12(picture);
        if (!picture.in_memory() || picture.bytes()->size() != kWidth * kHeight * 3 / 2) {
            state.SkipWithError("read-back failed");
        }
        benchmark::DoNotOptimize(picture.bytes());
        // Dropping the picture gives its buffer back to the pool.
    };
    read_one();  // warm: the pool holds a buffer of the picture's size
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        read_one();
        benchmark::ClobberMemory();
    }
    measure.finish(kWidth * kHeight * 3 / 2, true);
}
BENCHMARK(BM_PooledReadBack1080p);

void BM_Memcpy1080p(benchmark::State& state) {
    std::vector<std::uint8_t> in(kWidth * kHeight * 3 / 2, 0x5A), out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Memcpy1080p);

}  // namespace
