// Decoding a 1080p HEVC picture through HevcDecoder on the simulated GPU up to
// the picture itself (the card decodes on its own thread: each picture is
// waited for as the camera's read-back waits for it, mapped without a copy of
// its own), against libavcodec decoding the same stream alone. "x_libavcodec"
// is the first's time over libavcodec's, each card picture followed by one of
// libavcodec's outside the timing; the gap is what the stand-in adds (checks,
// rebuilding the stream, the NV12 copy into the slice, the staging copy and
// map). "allocs" per picture are the system's own, "platform_allocs" the
// simulated device's on the decoding thread (goal: a few, whatever the number
// of pictures: the card's queue is bounded). The second benchmark is
// libavcodec alone, "x_memcpy" against memcpy of the coded picture.
#include <benchmark/benchmark.h>
#include <corvantine_platform/video_device.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench_measure.h"
#include "decoder/d3d11/hevc_decoder.h"
#include "decoder/d3d11/read_back.h"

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

// libavcodec decoding the stream's picture on the calling thread, one thread
// as the simulated device decodes.
class LibavcodecAlone {
public:
    explicit LibavcodecAlone(std::vector<std::uint8_t> stream)
        : stream_(std::move(stream)), packet_(av_packet_alloc()), frame_(av_frame_alloc()) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        context_ = avcodec_alloc_context3(codec);
        context_->thread_count = 1;
        opened_ = avcodec_open2(context_, codec, nullptr) >= 0;
    }
    ~LibavcodecAlone() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    LibavcodecAlone(const LibavcodecAlone&) = delete;
    LibavcodecAlone& operator=(const LibavcodecAlone&) = delete;

    std::size_t stream_size() const { return stream_.size(); }

    // False when the picture did not decode.
    bool decode_one() {
        if (!opened_ || av_new_packet(packet_, static_cast<int>(stream_.size())) < 0) return false;
        std::copy(stream_.begin(), stream_.end(), packet_->data);
        int got = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (got >= 0) got = avcodec_receive_frame(context_, frame_);
        // The stream's own parameter sets may hold pictures back for reordering.
        const bool drained = got == AVERROR(EAGAIN);
        if (drained && avcodec_send_packet(context_, nullptr) >= 0) got = avcodec_receive_frame(context_, frame_);
        if (got < 0) return false;
        benchmark::DoNotOptimize(frame_->data[0]);
        av_frame_unref(frame_);
        if (drained) avcodec_flush_buffers(context_);
        return true;
    }

private:
    std::vector<std::uint8_t> stream_;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_;
    AVFrame* frame_;
    bool opened_ = false;
};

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
    std::size_t mapped = 0;
    // One sample decoded and its picture waited for: the map of a read-back
    // waits until the card has written it.
    auto one = [&] {
        pictures.clear();
        if (auto decoded = decoder->decode({sample, ++number}, pictures); !decoded) {
            state.SkipWithError(decoded.error().fmt().c_str());
            return false;
        }
        auto read = read_back_picture(pictures.back(), [&](const PlaneView& y, const PlaneView&) {
            mapped = y.bytes.size();
        });
        if (!read) {
            state.SkipWithError(read.error().fmt().c_str());
            return false;
        }
        benchmark::DoNotOptimize(mapped);
        return true;
    };
    LibavcodecAlone alone(read_file("camera_1080p.hevc"));
    if (!one() || !alone.decode_one()) {
        state.SkipWithError("the picture did not decode");
        return;
    }
    // libavcodec's own picture between two of the card's, outside the timing,
    // so that the ratio compares two times of the same moments.
    double card_seconds = 0, alone_seconds = 0;
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!one()) return;
        const auto decoded = std::chrono::steady_clock::now();
        state.PauseTiming();
        const auto alone_start = std::chrono::steady_clock::now();
        if (!alone.decode_one()) {
            state.SkipWithError("libavcodec did not decode the picture");
            return;
        }
        alone_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - alone_start).count();
        card_seconds += std::chrono::duration<double>(decoded - start).count();
        state.ResumeTiming();
    }
    // No memcpy ratio: the paused time with libavcodec is on the clock.
    measure.finish(0, true);
    for (const auto& p : corvantine_platform::decoded_pictures()) {
        if (!p.decode_error.empty()) state.SkipWithError(p.decode_error.c_str());
    }
    state.counters["x_libavcodec"] = card_seconds / alone_seconds;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeThroughSimulatedGpu1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeWithLibavcodecAlone1080p(benchmark::State& state) {
    LibavcodecAlone alone(read_file("camera_1080p.hevc"));
    corvantine::bench::Measure measure(state);
    for (auto _ : state) {
        if (!alone.decode_one()) {
            state.SkipWithError("libavcodec did not decode the picture");
            break;
        }
    }
    measure.finish(alone.stream_size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeWithLibavcodecAlone1080p)->Unit(benchmark::kMillisecond);

}  // namespace
