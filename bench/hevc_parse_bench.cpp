// Time per 1080p sample to read its NAL units and slice headers and fill the
// hardware's picture parameters, against libavcodec's HEVC parser on the same
// stream; "allocs" per sample once warm, "x_memcpy" against memcpy of the sample.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bench_measure.h"
#include "hevc_bench_stream.h"
#include "decoder/hevc/hevc_stream.h"
#include "decoder/hevc/prepared_picture.h"

namespace {

using namespace corvantine::decoder;
using Bytes = std::vector<std::uint8_t>;

using corvantine::bench::HevcBenchStream;

const HevcBenchStream& bench_stream() {
    static const HevcBenchStream stream = corvantine::bench::read_hevc_bench_stream(HEVC_BENCH_STREAM);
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
    const HevcBenchStream& b = bench_stream();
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
    const HevcBenchStream& b = bench_stream();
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
