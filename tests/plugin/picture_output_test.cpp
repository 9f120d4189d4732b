// The picture output in real libobs: an asynchronous test source on output
// channel 0, a test async video filter that sees every frame OBS takes from
// it, and the raw frames of OBS's output.

#include <gtest/gtest.h>
#include <obs-module.h>
#include <util/platform.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "async_test_source.h"
#include "decoding_support.h"
#include "frame_filter.h"
#include "obs_host.h"
#include "plugin/decode/d3d11/camera_decoder.h"
#include "plugin/decode/d3d11/picture_output.h"
#include "support/platform_calls.h"

namespace corvantine::plugin {
namespace {

namespace cp = corvantine_platform;
using corvantine::test::fail_device_call;
using namespace std::chrono_literals;

constexpr auto kOutputPatience = 20s;

// A frame as OBS handed it to the filter.
struct SeenFrame {
    std::uint64_t timestamp;
    video_format format;
    bool full_range;
    std::uint32_t width, height;
    float matrix[16], range_min[3], range_max[3];
    std::vector<std::uint8_t> nv12;  // tight
};

// What OBS's threads saw, for the test thread to wait on.
class Observed {
public:
    void add_tick(std::uint64_t frame_time) {
        std::lock_guard<std::mutex> hold(lock_);
        ticks_.push_back(frame_time);
        changed_.notify_all();
    }
    void add_frame(SeenFrame frame) {
        std::lock_guard<std::mutex> hold(lock_);
        frames_.push_back(std::move(frame));
        changed_.notify_all();
    }
    void set_output_luma(double mean) {
        std::lock_guard<std::mutex> hold(lock_);
        output_luma_ = mean;
        ++output_frames_;
        changed_.notify_all();
    }
    bool wait(const std::function<bool(const Observed&)>& done) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, kOutputPatience, [&] { return done(*this); });
    }
    // Under the lock only (inside wait, or through the copies below).
    const std::vector<SeenFrame>& frames_locked() const { return frames_; }
    const std::vector<std::uint64_t>& ticks_locked() const { return ticks_; }
    std::size_t output_frames_locked() const { return output_frames_; }
    double output_luma_locked() const { return output_luma_; }
    std::vector<std::uint64_t> ticks() const {
        std::lock_guard<std::mutex> hold(lock_);
        return ticks_;
    }
    std::vector<SeenFrame> frames() const {
        std::lock_guard<std::mutex> hold(lock_);
        return frames_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> ticks_;
    std::vector<SeenFrame> frames_;
    double output_luma_ = -1;
    std::size_t output_frames_ = 0;
};

Observed* g_observed = nullptr;

void see_frame(const obs_source_frame& frame) {
    SeenFrame seen{frame.timestamp, frame.format, frame.full_range, frame.width, frame.height,
                   {}, {}, {}, test::tight_nv12(frame)};
    std::memcpy(seen.matrix, frame.color_matrix, sizeof seen.matrix);
    std::memcpy(seen.range_min, frame.color_range_min, sizeof seen.range_min);
    std::memcpy(seen.range_max, frame.color_range_max, sizeof seen.range_max);
    if (g_observed) g_observed->add_frame(std::move(seen));
}

void register_test_types() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    test::register_async_test_source("corvantine_test_async_source");
    test::register_frame_filter("corvantine_test_frame_filter", see_frame);
}

// A picture whose every Y byte is `luma` and every chroma byte 128 + `tint`.
PictureBuffer flat_picture(std::uint64_t width, std::uint64_t height, std::uint8_t luma, std::uint8_t tint = 0) {
    PictureBuffer picture{PictureBytes(width * height + width * (height / 2), 0), width, height};
    std::fill(picture.bytes.begin(), picture.bytes.begin() + static_cast<std::ptrdiff_t>(width * height), luma);
    std::fill(picture.bytes.begin() + static_cast<std::ptrdiff_t>(width * height), picture.bytes.end(),
              static_cast<std::uint8_t>(128 + tint));
    return picture;
}

class PictureOutputInObs : public ::testing::Test {
protected:
    void SetUp() override {
        test::ObsHost::get();
        register_test_types();
        g_observed = &observed_;
        source_ = obs_source_create_private("corvantine_test_async_source", "camera", nullptr);
        ASSERT_NE(source_, nullptr);
        obs_source_set_async_unbuffered(source_, true);
        filter_ = obs_source_create_private("corvantine_test_frame_filter", "frames", nullptr);
        ASSERT_NE(filter_, nullptr);
        obs_source_filter_add(source_, filter_);
        output_ = std::make_unique<PictureOutput>(source_, obs_get_frame_interval_ns() / 1000);
        obs_add_raw_video_callback(nullptr, &PictureOutputInObs::on_raw_frame, this);
        obs_add_tick_callback(&PictureOutputInObs::on_tick, this);
        obs_set_output_source(0, source_);
    }
    void TearDown() override {
        obs_set_output_source(0, nullptr);
        obs_remove_tick_callback(&PictureOutputInObs::on_tick, this);
        obs_remove_raw_video_callback(&PictureOutputInObs::on_raw_frame, this);
        output_.reset();
        obs_source_filter_remove(source_, filter_);
        test::ObsHost::release_and_wait(filter_);
        test::ObsHost::release_and_wait(source_);
        g_observed = nullptr;
        cp::clear_failures();
    }

    static void on_tick(void* param, float) {
        auto* self = static_cast<PictureOutputInObs*>(param);
        const std::uint64_t frame_time = obs_get_video_frame_time();
        output_due_picture(*self->output_, frame_time, obs_get_frame_interval_ns());
        self->observed_.add_tick(frame_time);
    }
    // The mean luma of the middle of OBS's output (NV12, as the host set it up).
    static void on_raw_frame(void* param, video_data* frame) {
        auto* self = static_cast<PictureOutputInObs*>(param);
        const video_output_info* info = video_output_get_info(obs_get_video());
        double sum = 0;
        std::size_t count = 0;
        for (std::uint32_t r = info->height / 4; r < info->height * 3 / 4; ++r) {
            for (std::uint32_t x = info->width / 4; x < info->width * 3 / 4; ++x) {
                sum += frame->data[0][std::size_t{r} * frame->linesize[0] + x];
                ++count;
            }
        }
        self->observed_.set_output_luma(sum / static_cast<double>(count));
    }

    std::uint64_t interval_us() const { return obs_get_frame_interval_ns() / 1000; }
    std::uint64_t now_us() const { return os_gettime_ns() / 1000; }

    void collect(std::vector<PictureBuffer>& spares, std::vector<OutputRecord>& records) {
        collect_output_reports(*output_, spares, records);
    }

    // Waits until `count` records came back; returns them.
    std::vector<OutputRecord> wait_for_records(std::size_t count, std::vector<PictureBuffer>* spares_out = nullptr) {
        std::vector<PictureBuffer> spares;
        std::vector<OutputRecord> records;
        const auto deadline = std::chrono::steady_clock::now() + kOutputPatience;
        while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
            observed_.wait([n = observed_.ticks().size()](const Observed& o) { return o.ticks_locked().size() > n; });
            collect(spares, records);
        }
        if (spares_out) *spares_out = std::move(spares);
        return records;
    }

    // Waits for two ticks after the one at tick_us: by then OBS has rendered, and
    // the filter seen, whatever that tick output, and the tick is in the list.
    bool wait_until_rendered(std::uint64_t tick_us) {
        return observed_.wait([tick_us](const Observed& o) {
            const auto& ticks = o.ticks_locked();
            return std::count_if(ticks.begin(), ticks.end(), [&](std::uint64_t t) { return t / 1000 > tick_us; }) >= 2;
        });
    }

    Observed observed_;
    obs_source_t* source_ = nullptr;
    obs_source_t* filter_ = nullptr;
    std::unique_ptr<PictureOutput> output_;
};

TEST_F(PictureOutputInObs, EachTickShowsItsPictureStampedWithTheTicksFrameTime) {
    // Two intervals apart, so that a late tick on a loaded machine still finds
    // one picture of its own; a tick later than that drops the older one.
    const std::uint64_t start = now_us() + 3 * interval_us();
    for (std::uint64_t id = 0; id < 4; ++id) {
        EXPECT_FALSE(queue_decoded_picture(*output_, id, start + 2 * id * interval_us(), false,
                                           flat_picture(64, 36, static_cast<std::uint8_t>(40 + 40 * id),
                                                        static_cast<std::uint8_t>(id))));
    }
    std::vector<PictureBuffer> spares;
    const auto records = wait_for_records(4, &spares);
    ASSERT_EQ(records.size(), 4u);
    const auto last_tick = std::max_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.tick_us < b.tick_us;
    });
    ASSERT_TRUE(wait_until_rendered(last_tick->tick_us));
    const auto ticks = observed_.ticks();
    const auto frames = observed_.frames();
    float matrix[16], range_min[3], range_max[3];
    ASSERT_TRUE(video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_NV12, matrix,
                                                       range_min, range_max));
    std::set<std::uint64_t> stamps;
    std::size_t shown = 0;
    for (const OutputRecord& record : records) {
        const PictureBuffer expected = flat_picture(64, 36, static_cast<std::uint8_t>(40 + 40 * record.record_id),
                                                    static_cast<std::uint8_t>(record.record_id));
        auto frame = std::find_if(frames.begin(), frames.end(),
                                  [&](const SeenFrame& f) { return f.nv12 == expected.bytes; });
        if (record.kind == OutputKind::dropped) {
            EXPECT_EQ(frame, frames.end()) << "dropped picture " << record.record_id << " was output";
            continue;
        }
        ++shown;
        EXPECT_GE(record.shown_us + interval_us(), record.tick_us);
        // The frame OBS took carries the picture, stamped with its tick's frame time.
        ASSERT_NE(frame, frames.end()) << "picture " << record.record_id;
        EXPECT_EQ(frame->timestamp / 1000, record.tick_us);
        EXPECT_NE(std::find(ticks.begin(), ticks.end(), frame->timestamp), ticks.end());
        EXPECT_EQ(frame->format, VIDEO_FORMAT_NV12);
        EXPECT_FALSE(frame->full_range);
        EXPECT_EQ(frame->width, 64u);
        EXPECT_EQ(frame->height, 36u);
        EXPECT_EQ(std::memcmp(frame->matrix, matrix, sizeof matrix), 0);
        EXPECT_EQ(std::memcmp(frame->range_min, range_min, sizeof range_min), 0);
        EXPECT_EQ(std::memcmp(frame->range_max, range_max, sizeof range_max), 0);
        stamps.insert(frame->timestamp);
    }
    // The last picture is never dropped: nothing comes after it.
    EXPECT_EQ(records.back().kind, OutputKind::shown);
    // One frame per tick: each shown picture at a tick of its own, nothing else output.
    EXPECT_EQ(stamps.size(), shown);
    EXPECT_EQ(frames.size(), shown);
    // Every picture's buffer comes back as a spare for the worker.
    EXPECT_EQ(spares.size(), 4u);
}

TEST_F(PictureOutputInObs, AHeldPictureIsOutputAgainAtEveryTickWithoutARecord) {
    const PictureBuffer last = flat_picture(64, 36, 180, 9);
    EXPECT_FALSE(queue_decoded_picture(*output_, 7, obs_get_video_frame_time() / 1000 + 2 * interval_us(), true, last));
    const auto records = wait_for_records(1);
    ASSERT_EQ(records.size(), 1u);
    const auto held = held_picture_report(*output_);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, (HeldReport{7, records[0].tick_us}));
    ASSERT_TRUE(observed_.wait([](const Observed& o) { return o.frames_locked().size() >= 5; }));
    const auto frames = observed_.frames();
    const auto ticks = observed_.ticks();
    std::set<std::uint64_t> stamps;
    for (const SeenFrame& frame : frames) {
        EXPECT_TRUE(frame.nv12 == last.bytes);
        EXPECT_NE(std::find(ticks.begin(), ticks.end(), frame.timestamp), ticks.end());
        stamps.insert(frame.timestamp);
    }
    EXPECT_EQ(stamps.size(), frames.size());
    std::vector<PictureBuffer> spares;
    std::vector<OutputRecord> more;
    collect(spares, more);
    EXPECT_TRUE(more.empty());
    // Held, so not a spare.
    EXPECT_TRUE(spares.empty());
}

TEST_F(PictureOutputInObs, BlankTurnsTheOutputBlack) {
    // A camera picture: shown once, and OBS keeps showing it.
    EXPECT_FALSE(queue_decoded_picture(*output_, 1, obs_get_video_frame_time() / 1000 + 2 * interval_us(), false,
                                       flat_picture(320, 180, 200)));
    ASSERT_EQ(wait_for_records(1).size(), 1u);
    ASSERT_TRUE(observed_.wait([](const Observed& o) { return o.output_luma_locked() > 150; }));
    const std::size_t frames_before = observed_.frames().size();
    blank_source(*output_);
    ASSERT_TRUE(observed_.wait([](const Observed& o) { return o.output_luma_locked() >= 0 && o.output_luma_locked() < 20; }))
        << observed_.frames().size();
    // And stays black: a few more output frames, nothing more from the source.
    std::size_t seen = 0;
    ASSERT_TRUE(observed_.wait([&](const Observed& o) {
        if (seen == 0) seen = o.output_frames_locked();
        return o.output_frames_locked() >= seen + 5;
    }));
    ASSERT_TRUE(observed_.wait([](const Observed& o) { return o.output_luma_locked() < 20; }));
    EXPECT_EQ(observed_.frames().size(), frames_before);
    EXPECT_FALSE(held_picture_report(*output_));
}

TEST_F(PictureOutputInObs, ShowNowReadsThePictureBackAndHoldsIt) {
    cp::set_adapters({cp::hevc_adapter(L"GPU", {1, 0})});
    const auto stream = test_support::idr_restart();
    const auto expected = test_support::reference_pictures(stream, 1);
    {
        auto decoder = open_camera_decoder(stream.config, 1);
        ASSERT_TRUE(decoder) << decoder.error();
        auto picture = decode_sample(*decoder, stream.samples[0].bytes);
        ASSERT_TRUE(picture && *picture);
        const std::uint64_t before = os_gettime_ns();
        EXPECT_TRUE(show_picture_now(*output_, std::move(**picture)));
        const std::uint64_t after = os_gettime_ns();
        ASSERT_TRUE(observed_.wait([](const Observed& o) { return o.frames_locked().size() >= 3; }));
        const auto frames = observed_.frames();
        EXPECT_TRUE(frames[0].nv12 == expected[0]);
        EXPECT_GE(frames[0].timestamp, before);
        EXPECT_LE(frames[0].timestamp, after);
        // Then at every tick, with the tick's time, and no record.
        const auto ticks = observed_.ticks();
        for (std::size_t i = 1; i < frames.size(); ++i) {
            EXPECT_TRUE(frames[i].nv12 == expected[0]);
            EXPECT_NE(std::find(ticks.begin(), ticks.end(), frames[i].timestamp), ticks.end());
        }
        std::vector<PictureBuffer> spares;
        std::vector<OutputRecord> records;
        collect(spares, records);
        EXPECT_TRUE(records.empty());
        EXPECT_FALSE(held_picture_report(*output_));

        // A picture that cannot be read shows nothing and clears the held one.
        auto next = decode_sample(*decoder, stream.samples[1].bytes);
        ASSERT_TRUE(next && *next);
        fail_device_call("ID3D11DeviceContext::Map", E_OUTOFMEMORY);
        EXPECT_FALSE(show_picture_now(*output_, std::move(**next)));
        collect(spares, records);
        // The picture held before went to the spares.
        ASSERT_EQ(spares.size(), 1u);
        EXPECT_TRUE(spares[0].bytes == expected[0]);
        const std::size_t frames_after = observed_.frames().size();
        const std::size_t ticks_after = observed_.ticks().size();
        ASSERT_TRUE(observed_.wait([&](const Observed& o) { return o.ticks_locked().size() > ticks_after + 3; }));
        // At most a frame already on its way when the held picture went.
        EXPECT_LE(observed_.frames().size(), frames_after + 1);
    }
    EXPECT_EQ(cp::live_objects(), 0);
}

// The worker's side: a full queue gives the picture back; a reset drops what
// waits, counts it dropped and leaves the held picture on screen.
TEST_F(PictureOutputInObs, AFullQueueRefusesAndAResetKeepsTheHeldPicture) {
    const PictureBuffer held = flat_picture(64, 36, 90);
    EXPECT_FALSE(queue_decoded_picture(*output_, 1, now_us() + interval_us(), true, held));
    ASSERT_EQ(wait_for_records(1).size(), 1u);
    const std::uint64_t later = now_us() + 3'600'000'000;
    for (std::uint64_t id = 2; id < 6; ++id) {
        EXPECT_FALSE(queue_decoded_picture(*output_, id, later + id, false, flat_picture(64, 36, 10)));
    }
    auto refused = queue_decoded_picture(*output_, 6, later + 6, false, flat_picture(64, 36, 11));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->bytes == flat_picture(64, 36, 11).bytes);
    EXPECT_EQ(waiting_picture_count(*output_), 4u);
    EXPECT_EQ(count_pictures_due_after(*output_, later + 3), 2u);
    EXPECT_EQ(output_interval(*output_), interval_us());

    std::vector<PictureBuffer> spares;
    std::vector<OutputRecord> records;
    reset_output(*output_, spares, records);
    EXPECT_EQ(records, (std::vector<OutputRecord>{{OutputKind::dropped, 0, 0, 2},
                                                  {OutputKind::dropped, 0, 0, 3},
                                                  {OutputKind::dropped, 0, 0, 4},
                                                  {OutputKind::dropped, 0, 0, 5}}));
    EXPECT_EQ(spares.size(), 4u);
    EXPECT_EQ(waiting_picture_count(*output_), 0u);
    // The held picture is still output at the ticks that follow.
    const std::size_t seen = observed_.frames().size();
    ASSERT_TRUE(observed_.wait([&](const Observed& o) { return o.frames_locked().size() >= seen + 3; }));
    EXPECT_TRUE(observed_.frames().back().nv12 == held.bytes);
}

}  // namespace
}  // namespace corvantine::plugin
