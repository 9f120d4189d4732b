// The bit reader and the parameter-set readers run for every sample that
// carries parameter sets; the bit reader also for every slice header.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "decoder/hevc/nal_unit.h"
#include "decoder/hevc/sets/parameter_set.h"

namespace {

using namespace corvantine::decoder;

// Exp-Golomb codes of 1, 2, 3 ... packed into one unit, with zero runs that
// need emulation prevention now and then.
std::vector<std::uint8_t> golomb_unit(std::size_t count) {
    std::vector<bool> bits;
    for (std::uint32_t v = 1; v <= count; ++v) {
        const std::uint32_t code = (v % 300) + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        for (int i = 0; i < length; ++i) bits.push_back(false);
        for (int i = length; i >= 0; --i) bits.push_back((code >> i) & 1);
    }
    std::vector<std::uint8_t> rbsp((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) rbsp[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    std::vector<std::uint8_t> out;
    int zeros = 0;
    for (auto b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

void BM_ReadUe(benchmark::State& state) {
    const auto unit = golomb_unit(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        BitReader reader(unit);
        std::uint64_t sum = 0;
        while (auto v = reader.read_ue("v")) sum += *v;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_ReadUe)->Arg(64)->Arg(4096);

// An x265 SPS and PPS of a 1920 x 1080 Main stream with its VUI.
const std::vector<std::uint8_t> camera_sps{
    0x42, 0x01, 0x01, 0x03, 0x70, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03,
    0x00, 0x78, 0xa0, 0x03, 0xc0, 0x80, 0x11, 0x07, 0xcb, 0x96, 0x56, 0x54, 0xa4, 0xc2, 0xe6, 0xa0,
    0x20, 0x20, 0x20, 0x80, 0x00, 0x01, 0xf4, 0x00, 0x00, 0x30, 0xd4, 0x04,
};
const std::vector<std::uint8_t> camera_pps{
    0x44, 0x01, 0xc0, 0x73, 0xc1, 0x89,
};

void BM_ParseParameterSets(benchmark::State& state) {
    ParameterSetTable table;
    for (auto _ : state) {
        for (const auto* unit : {&camera_sps, &camera_pps}) {
            BitReader reader(*unit);
            auto header = read_nal_header(reader);
            auto stored = accept_parameter_set(table, header->nal_unit_type, reader, false);
            if (!stored) state.SkipWithError("the camera's parameter sets were refused");
        }
    }
}
BENCHMARK(BM_ParseParameterSets);

}  // namespace
