// Decoding a 1080p HEVC picture through HevcDecoder on the simulated GPU,
// against libavcodec decoding the same stream alone: the gap is what the
// stand-in adds (checks, rebuilding the stream, the NV12 copy into the slice).
// "allocs" per picture are the system's own, "platform_allocs" the simulated
// device's; "x_memcpy" compares with memcpy of the coded sample.

#include <benchmark/benchmark.h>
#include <corvantine_platform/video_device.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fstream>
#include <iterator>
#include <vector>

#include "bench_measure.h"
#include "decoder/d3d11/hevc_decoder.h"

namespace {

using namespace corvantine::decoder;

std::vector<std::uint8_t> read_file(const char* name) {
    std::ifstream in(std::string(CORVANTINE_DECODER_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream's one picture as a length-prefixed sample.
std::vector<std::uint8_t> as_sample(const std::vector<std::uint8_t>& annex_b) {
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

void BM_DecodeThroughSimulatedGpu1080p(benchmark::State& state) {
    corvantine_platform::set_adapters({corvantine_platform::hevc_adapter(L"GPU", {1, 0})});
    auto decoder = HevcDecoder::open(read_file("camera_1080p.hvcc"), std::nullopt, 1);
    if (!decoder) {
        state.SkipWithError(decoder.error().fmt().c_str());
        return;
    }
    const auto sample = as_sample(read_file("camera_1080p.hevc"));
    std::uint64_t number = 0;
    std::vector<DecodedPicture> pictures;
    auto one = [&] {
        pictures.clear();
        if (auto decoded = decoder->decode({sample, ++number}, pictures); !decoded) {
            state.SkipWithError(decoded.error().fmt().c_str());
            return false;
        }
        benchmark::DoNotOptimize(pictures.data());
        return true;
    };
    if (!one()) return;
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        if (!one()) return;
    }
    measure.finish(sample.size(), true);
    for (const auto& p : corvantine_platform::decoded_pictures()) {
        if (!p.decode_error.empty()) state.SkipWithError(p.decode_error.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeThroughSimulatedGpu1080p)->Unit(benchmark::kMillisecond);

void BM_DecodeWithLibavcodecAlone1080p(benchmark::State& state) {
    const auto stream = read_file("camera_1080p.hevc");
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = 1;  // as the simulated device decodes
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(context, codec, nullptr) < 0) state.SkipWithError("libavcodec does not open");
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        if (av_new_packet(packet, static_cast<int>(stream.size())) < 0) break;
        std::copy(stream.begin(), stream.end(), packet->data);
        int got = avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        if (got >= 0) got = avcodec_receive_frame(context, frame);
        // The stream's own parameter sets may hold pictures back for reordering.
        const bool drained = got == AVERROR(EAGAIN);
        if (drained && avcodec_send_packet(context, nullptr) >= 0) got = avcodec_receive_frame(context, frame);
        if (got < 0) {
            state.SkipWithError("libavcodec did not decode the picture");
            break;
        }
        benchmark::DoNotOptimize(frame->data[0]);
        av_frame_unref(frame);
        if (drained) avcodec_flush_buffers(context);
    }
    measure.finish(stream.size());
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeWithLibavcodecAlone1080p)->Unit(benchmark::kMillisecond);

}  // namespace
