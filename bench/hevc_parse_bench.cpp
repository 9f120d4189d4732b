// Time per 1080p sample to read its NAL units and slice headers and fill the
// hardware's picture parameters, against libavcodec's HEVC parser on the same
// stream; "allocs" per sample once warm, "x_memcpy" against memcpy of the sample.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "bench_measure.h"
#include "decoder/hevc/hevc_stream.h"
#include "decoder/hevc/prepared_picture.h"

namespace {

using namespace corvantine::decoder;
using Bytes = std::vector<std::uint8_t>;

struct BenchStream {
    Bytes record;
    std::vector<Bytes> samples;   // length-prefixed, as a camera sends them
    std::vector<Bytes> annex_b;   // the same pictures behind start codes
};

std::vector<Bytes> split_annex_b(const Bytes& s) {
    std::vector<Bytes> units;
    std::size_t start = 0;
    bool open = false;
    for (std::size_t i = 0; i + 2 < s.size();) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (open) {
                std::size_t end = i;
                while (end > start && s[end - 1] == 0) --end;
                units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start),
                                   s.begin() + static_cast<std::ptrdiff_t>(end));
            }
            i += 3;
            start = i;
            open = true;
        } else {
            ++i;
        }
    }
    if (open) units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
    return units;
}

const BenchStream& bench_stream() {
    static const BenchStream stream = [] {
        std::ifstream in(HEVC_BENCH_STREAM, std::ios::binary);
        const Bytes file{std::istreambuf_iterator<char>(in), {}};
        BenchStream b;
        std::vector<Bytes> sets;
        Bytes sample, annex_b;
        bool has_slice = false;
        for (const auto& unit : split_annex_b(file)) {
            const int type = (unit[0] >> 1) & 0x3F;
            const bool first_slice = type < 32 && unit.size() > 2 && (unit[2] & 0x80);
            if (has_slice && (type >= 32 || first_slice)) {
                b.samples.push_back(std::move(sample));
                b.annex_b.push_back(std::move(annex_b));
                sample.clear();
                annex_b.clear();
                has_slice = false;
            }
            // The stream's first VPS, SPS and PPS, in that order, go into the record.
            if (type == 32 + static_cast<int>(sets.size()) && sets.size() < 3) sets.push_back(unit);
            for (int i = 3; i >= 0; --i) sample.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
            sample.insert(sample.end(), unit.begin(), unit.end());
            annex_b.insert(annex_b.end(), {0, 0, 0, 1});
            annex_b.insert(annex_b.end(), unit.begin(), unit.end());
            has_slice = has_slice || type < 32;
        }
        if (!sample.empty()) {
            b.samples.push_back(std::move(sample));
            b.annex_b.push_back(std::move(annex_b));
        }
        b.record = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF,
                    static_cast<std::uint8_t>(sets.size())};
        for (const auto& unit : sets) {
            b.record.insert(b.record.end(), {static_cast<std::uint8_t>(0x80 | ((unit[0] >> 1) & 0x3F)), 0, 1,
                                             static_cast<std::uint8_t>(unit.size() >> 8),
                                             static_cast<std::uint8_t>(unit.size())});
            b.record.insert(b.record.end(), unit.begin(), unit.end());
        }
        return b;
    }();
    return stream;
}

// The bytes a sample moves on average, for the memcpy comparison.
std::size_t mean_sample_bytes(const std::vector<Bytes>& samples) {
    std::size_t total = 0;
    for (const auto& s : samples) total += s.size();
    return samples.empty() ? 0 : total / samples.size();
}

// One sample per iteration: NAL units, parameter sets, slice headers, picture
// order, references, slot and picture parameters, then the reference marking.
void BM_CorvantineParseSample(benchmark::State& state) {
    const BenchStream& b = bench_stream();
    auto stream = parse_config_record(b.record, true, std::nullopt);
    if (!stream) {
        state.SkipWithError(stream.error().fmt().c_str());
        return;
    }
    SampleParse parse;
    std::size_t next = 0;
    auto one = [&] {
        const Bytes& sample = b.samples[next];
        if (auto parsed = parse_sample(*stream, sample, parse); !parsed) {
            state.SkipWithError(parsed.error().fmt().c_str());
            return false;
        }
        benchmark::DoNotOptimize(parse.picture.pic_params);
        finish_picture(parse.picture, *stream);
        next = (next + 1) % b.samples.size();
        return true;
    };
    // Warm: one pass over the clip, whose first sample also carries the parameter sets.
    for (std::size_t i = 0; i < b.samples.size(); ++i) {
        if (!one()) return;
    }
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        if (!one()) return;
    }
    measure.finish(mean_sample_bytes(b.samples));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CorvantineParseSample)->Unit(benchmark::kMicrosecond);

// libavcodec's HEVC parser on the same pictures, each handed over as a complete frame.
void BM_LibavcodecHevcParser(benchmark::State& state) {
    const BenchStream& b = bench_stream();
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    if (!parser || !context) {
        state.SkipWithError("libavcodec has no HEVC parser");
        return;
    }
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    std::size_t next = 0;
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        const Bytes& frame = b.annex_b[next];
        std::uint8_t* out = nullptr;
        int out_size = 0;
        const int used = av_parser_parse2(parser, context, &out, &out_size, frame.data(), static_cast<int>(frame.size()),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        benchmark::DoNotOptimize(used);
        benchmark::DoNotOptimize(parser->output_picture_number);
        next = (next + 1) % b.annex_b.size();
    }
    measure.finish(mean_sample_bytes(b.annex_b));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    av_parser_close(parser);
    avcodec_free_context(&context);
}
BENCHMARK(BM_LibavcodecHevcParser)->Unit(benchmark::kMicrosecond);

}  // namespace
