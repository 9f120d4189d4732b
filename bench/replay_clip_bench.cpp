// The replay source's costs with 1080p pictures: an OBS tick while the clip's
// last picture is held (output again at every tick, nothing queued), and one
// played frame on the worker (decoded on the simulated GPU, read back, queued,
// then taken by a tick).
//
// libobs needs an X display: run under xvfb-run -a.

#include <benchmark/benchmark.h>
#include <corvantine_platform/video_device.h>
#include <obs.h>
#include <util/platform.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "obs_bench_source.h"
#include "plugin/decode/d3d11/camera_decoder.h"
#include "plugin/decode/d3d11/picture_output.h"
#include "plugin/replay/clip/clip_holder.h"

namespace {

using namespace corvantine::plugin;

constexpr std::uint64_t kWidth = 1920, kHeight = 1080;

std::vector<std::uint8_t> read_file(const std::string& name) {
    std::ifstream in(std::string(CORVANTINE_DECODING_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream's pictures as length-prefixed samples, a new one at each first slice.
std::vector<std::vector<std::uint8_t>> samples(const std::vector<std::uint8_t>& annex_b) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= annex_b.size(); ++i) {
        if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 1) starts.push_back(i + 3);
    }
    std::vector<std::vector<std::uint8_t>> out;
    bool slice_seen = false;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annex_b.size();
        while (end > starts[k] && annex_b[end - 1] == 0) --end;
        const std::uint8_t type = (annex_b[starts[k]] >> 1) & 0x3F;
        const bool first_slice = type < 32 && (annex_b[starts[k] + 2] & 0x80);
        if (out.empty() || (first_slice && slice_seen)) {
            out.emplace_back();
            slice_seen = false;
        }
        slice_seen = slice_seen || type < 32;
        const auto length = static_cast<std::uint32_t>(end - starts[k]);
        for (int shift = 24; shift >= 0; shift -= 8) out.back().push_back(static_cast<std::uint8_t>(length >> shift));
        out.back().insert(out.back().end(), annex_b.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                          annex_b.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

// The tick of a source whose clip is done: the held picture handed to OBS
// again (OBS copies its pixels), no pick, no record.
void BM_TickWithHeldPicture1080p(benchmark::State& state) {
    obs_source_t* source = corvantine::bench::obs_bench_source();
    if (source == nullptr) {
        state.SkipWithError("libobs did not start (it needs an X display: xvfb-run -a)");
        return;
    }
    PictureOutput output(source, 16'667);
    std::uint64_t frame_ns = os_gettime_ns();
    (void)queue_decoded_picture(output, 1, frame_ns / 1000, true,
                                PictureBuffer{PictureBytes(kWidth * kHeight * 3 / 2, 128), kWidth, kHeight});
    output_due_picture(output, frame_ns, 16'666'667);
    if (!held_picture_report(output)) state.SkipWithError("the picture was not held");
    for (auto _ : state) {
        frame_ns += 16'666'667;
        output_due_picture(output, frame_ns, 16'666'667);
    }
    blank_source(output);
}
BENCHMARK(BM_TickWithHeldPicture1080p)->Unit(benchmark::kMicrosecond);

// One played frame: the worker's turns that decode it from the clip's ring and
// queue it (read back as tight NV12), and the tick that shows it. Each clip
// of nine played frames starts from its key picture, outside the timing.
void BM_PlayedFrame1080p(benchmark::State& state) {
    obs_source_t* source = corvantine::bench::obs_bench_source();
    if (source == nullptr) {
        state.SkipWithError("libobs did not start (it needs an X display: xvfb-run -a)");
        return;
    }
    corvantine_platform::set_adapters({corvantine_platform::hevc_adapter(L"GPU", {1, 0})});
    corvantine::protocol::StreamConfig config;
    config.record = read_file("camera_1080p_stream.hvcc");
    const auto pictures = samples(read_file("camera_1080p_stream.hevc"));
    if (pictures.size() < 2) {
        state.SkipWithError("no stream");
        return;
    }
    PictureOutput output(source, 16'667);
    HubSocket no_hub;
    ClipHolder holder(no_hub, output, "bench");
    std::size_t frames = 0;
    std::uint64_t frame_ns = os_gettime_ns();
    while (state.KeepRunningBatch(static_cast<benchmark::IterationCount>(pictures.size() - 1))) {
        state.PauseTiming();
        auto decoder = open_camera_decoder(config, 1);
        if (!decoder) {
            state.SkipWithError(decoder.error().c_str());
            return;
        }
        holder.decoder.emplace(std::move(*decoder));
        (void)decode_sample(*holder.decoder, pictures[0]);
        ReplayClip clip;
        clip.phase = ClipPhase::playing;
        clip.end_us = ~std::uint64_t{0};  // never the last picture
        for (std::size_t i = 1; i < pictures.size(); ++i) clip.ring.push_back({pictures[i], i, 16'667});
        holder.clip = std::move(clip);
        state.ResumeTiming();
        while (holder.clip && (!holder.clip->ring.empty() || holder.clip->pending)) {
            const std::uint64_t now = os_gettime_ns() / 1000;
            if (pump_replay_clip(holder, now)) break;
            if (waiting_picture_count(output) > 0) {
                frame_ns = std::max(frame_ns + 16'666'667, os_gettime_ns());
                output_due_picture(output, frame_ns, 16'666'667);
                ++frames;
            }
        }
        state.PauseTiming();
        holder.clip.reset();
        blank_source(output);
        holder.decoder.reset();
        state.ResumeTiming();
    }
    state.counters["shown"] = static_cast<double>(frames);
}
BENCHMARK(BM_PlayedFrame1080p)->Unit(benchmark::kMillisecond);

}  // namespace
