// Microseconds per AAC frame: through Windows' AAC decoder transform (the
// decoder the camera source uses) against libavcodec alone, on the same stream
// (goal: within 1.1 times); "allocs" counts the system's own C++ heap
// allocations per packet, "platform_allocs" those of the stand-in transform.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <vector>

#include "bench_measure.h"
#include "plugin/audio_decode/aac_decoder.h"
#include "support/aac_fixture.h"

namespace {

const corvantine::test::AacStream& stream() {
    static const corvantine::test::AacStream made = corvantine::test::make_aac_stream(48000, 2);
    return made;
}

void BM_AacFrameThroughTransform(benchmark::State& state) {
    const auto& s = stream();
    if (s.frames.empty()) {
        state.SkipWithError("ffmpeg made no stream");
        return;
    }
    auto decoder = corvantine::plugin::open_aac_decoder({s.sample_rate, s.channels, s.audio_specific_config});
    if (!decoder) {
        state.SkipWithError(decoder.error().c_str());
        return;
    }
    std::size_t i = 0;
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        auto samples = corvantine::plugin::decode_aac_packet(*decoder, s.frames[i]);
        benchmark::DoNotOptimize(samples);
        if (++i == s.frames.size()) i = 0;
    }
    measure.finish(0, true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AacFrameThroughTransform)->Unit(benchmark::kMicrosecond);

void BM_AacFrameLibavcodecAlone(benchmark::State& state) {
    const auto& s = stream();
    if (s.frames.empty()) {
        state.SkipWithError("ffmpeg made no stream");
        return;
    }
    const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* codec = avcodec_alloc_context3(aac);
    codec->extradata = static_cast<std::uint8_t*>(av_mallocz(s.audio_specific_config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(codec->extradata, s.audio_specific_config.data(), s.audio_specific_config.size());
    codec->extradata_size = static_cast<int>(s.audio_specific_config.size());
    if (avcodec_open2(codec, aac, nullptr) < 0) {
        state.SkipWithError("libavcodec did not open");
        avcodec_free_context(&codec);
        return;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> interleaved;
    std::size_t i = 0;
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        const auto& bytes = s.frames[i];
        av_new_packet(packet, static_cast<int>(bytes.size()));
        std::memcpy(packet->data, bytes.data(), bytes.size());
        avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(codec, frame) == 0) {
            // The same interleaving to floats that any caller needs.
            const int channels = frame->ch_layout.nb_channels;
            interleaved.resize(static_cast<std::size_t>(frame->nb_samples) * channels);
            for (int n = 0; n < frame->nb_samples; ++n) {
                for (int c = 0; c < channels; ++c) {
                    interleaved[static_cast<std::size_t>(n) * channels + c] =
                        reinterpret_cast<const float*>(frame->extended_data[c])[n];
                }
            }
            benchmark::DoNotOptimize(interleaved.data());
            av_frame_unref(frame);
        }
        if (++i == s.frames.size()) i = 0;
    }
    measure.finish(0);
    state.SetItemsProcessed(state.iterations());
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
}
BENCHMARK(BM_AacFrameLibavcodecAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
