// The active send filter's capture in real libobs: the parent drawn into the
// shared textures as the encoder's own device reads them, the rate, the busy and
// full cases, and the two roads that stop the drawing.

#include <gtest/gtest.h>

#include <corvantine_platform/obs_graphics.h>
#include <corvantine_platform/video_device.h>

#include <ostream>
#include <string>

#include "obs_host.h"
#include "picture_source.h"
#include "plugin/send/capture/frame_stride.h"
#include "plugin/send/capture/placement.h"
#include "plugin/send/filter/send_filter.h"
#include "plugin/source_status.h"
#include "send_filter_support.h"
#include "support/platform_calls.h"

namespace corvantine::test {
namespace {

class SendCaptureInObs : public testing::Test {
protected:
    void SetUp() override {
        use_obs_adapter();
        register_test_send_filter();
        clear_taken_pictures();
        ObsHost::get().clear_lines();
    }
    void TearDown() override {
        set_worker_mode(WorkerMode::Idle);
        if (filter_ != nullptr) remove_send_filter(parent_, filter_);
        if (parent_ != nullptr) ObsHost::release_and_wait(parent_);
        corvantine_platform::clear_failures();
        corvantine_platform::set_obs_direct3d11(true);
    }
    void attach(std::uint32_t width, std::uint32_t height) {
        parent_ = create_picture_source(width, height);
        filter_ = add_send_filter(parent_, "send");
        state_ = send_state_of(filter_);
    }

    obs_source_t* parent_ = nullptr;
    obs_source_t* filter_ = nullptr;
    std::shared_ptr<send::SendState> state_;
};

std::uint32_t pixel(const std::vector<std::uint8_t>& bgra, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * 1920 + x) * 4;
    return bgra[at] | bgra[at + 1] << 8 | bgra[at + 2] << 16 | static_cast<std::uint32_t>(bgra[at + 3]) << 24;
}
constexpr std::uint32_t kWhite = 0xFFFFFFFF;
constexpr std::uint32_t kBlack = 0xFF000000;

struct PlacementCase {
    const char* label;
    std::uint32_t width;
    std::uint32_t height;
};
void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.label; }

class SendPlacementInTextures : public SendCaptureInObs, public testing::WithParamInterface<PlacementCase> {};

TEST_P(SendPlacementInTextures, ParentFillsItsPlaceOnBlack) {
    const PlacementCase& c = GetParam();
    set_worker_mode(WorkerMode::TakePictures);
    attach(c.width, c.height);
    ASSERT_TRUE(wait_for_pictures(3, std::chrono::seconds(20)));
    const TakenPicture picture = taken_pictures().back();
    ASSERT_EQ(picture.bgra.size(), std::size_t{1920} * 1080 * 4);
    EXPECT_EQ(picture.frame.width, std::min<std::uint32_t>(c.width, 65535));
    EXPECT_EQ(picture.frame.height, std::min<std::uint32_t>(c.height, 65535));
    EXPECT_EQ(picture.frame.fps, send::send_frame_stride(obs_get_frame_interval_ns()).fps);
    const send::Placement place = send::send_placement(c.width, c.height);
    // Inside the place, one pixel in from each edge; outside, one pixel beyond it.
    EXPECT_EQ(pixel(picture.bgra, place.x + 1, place.y + 1), kWhite);
    EXPECT_EQ(pixel(picture.bgra, place.x + place.width - 2, place.y + place.height - 2), kWhite);
    if (place.x > 0) {
        EXPECT_EQ(pixel(picture.bgra, place.x - 1, 540), kBlack);
        EXPECT_EQ(pixel(picture.bgra, place.x + place.width, 540), kBlack);
    }
    if (place.y > 0) {
        EXPECT_EQ(pixel(picture.bgra, 960, place.y - 1), kBlack);
        EXPECT_EQ(pixel(picture.bgra, 960, place.y + place.height), kBlack);
    }
}

INSTANTIATE_TEST_SUITE_P(ParentSizes, SendPlacementInTextures,
                         testing::Values(PlacementCase{"hd1080", 1920, 1080}, PlacementCase{"vga", 640, 480},
                                         PlacementCase{"portrait", 1080, 1920},
                                         PlacementCase{"w3840x1600", 3840, 1600}),
                         [](const testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.label); });

TEST_F(SendCaptureInObs, EachFrameTimeIsDrawnOnceAtTheRateOfTheRule) {
    set_worker_mode(WorkerMode::TakePictures);
    attach(1280, 720);
    ASSERT_TRUE(wait_for_pictures(8, std::chrono::seconds(20)));
    const auto pictures = taken_pictures();
    const std::uint64_t interval_us = obs_get_frame_interval_ns() / 1000;
    const send::FrameStride stride = send::send_frame_stride(obs_get_frame_interval_ns());
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        // Never the same frame time twice, and never closer than the stride allows.
        EXPECT_GE(pictures[i].frame.time_us, pictures[i - 1].frame.time_us + stride.every * interval_us - 1) << i;
    }
}

TEST_F(SendCaptureInObs, FullRingDropsTheNewestAndTakesItsTextureBackWithKeyOne) {
    set_worker_mode(WorkerMode::HoldPictures);
    attach(1920, 1080);
    // The worker pops nothing: two frames fill the ring (textures 0 and 1); the
    // third texture is drawn, dropped and left at key 1, frame after frame.
    ASSERT_TRUE(eventually([&] { return state_->frame_ring.full(); }));
    wait_for_source_ticks();
    wait_for_source_ticks();
    // Taking the two frames out without giving their textures back leaves only
    // texture 2, still at key 1: a frame in it now means it was taken back.
    auto first = state_->frame_ring.pop();
    auto second = state_->frame_ring.pop();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->texture_slot, 0u);
    EXPECT_EQ(second->texture_slot, 1u);
    std::optional<send::CapturedFrame> third;
    ASSERT_TRUE(eventually([&] { return (third = state_->frame_ring.pop()).has_value(); }));
    EXPECT_EQ(third->texture_slot, 2u);
    EXPECT_EQ(state_->broken_generation.load(), 0u);
    EXPECT_FALSE(state_->cannot_draw.load());
}

TEST_F(SendCaptureInObs, AllTexturesBusyDrawsNothing) {
    set_worker_mode(WorkerMode::HoldPictures);
    attach(1920, 1080);
    ASSERT_TRUE(eventually([&] { return state_->frame_ring.full(); }));
    // Textures 0 and 1 wait in the ring; the third is claimed too, as the encoder would hold it.
    auto first = state_->frame_ring.pop();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(eventually([&] { return state_->frame_ring.full(); }));
    // Now 0 is out (busy, not given back), 1 and 2 are in the ring: all three busy.
    auto a = state_->frame_ring.pop();
    auto b = state_->frame_ring.pop();
    ASSERT_TRUE(a && b);
    wait_for_source_ticks();
    wait_for_source_ticks();
    EXPECT_FALSE(state_->frame_ring.pop().has_value());
    EXPECT_EQ(state_->broken_generation.load(), 0u);
}

TEST_F(SendCaptureInObs, OtherRendererSetsCannotDrawWithOneLogLine) {
    corvantine_platform::set_obs_direct3d11(false);
    set_worker_mode(WorkerMode::TakePictures);
    attach(1920, 1080);
    ASSERT_TRUE(eventually([&] { return state_->cannot_draw.load(); }));
    wait_for_source_ticks();
    wait_for_source_ticks();
    EXPECT_EQ(ObsHost::get()
                  .lines_containing("Send to Corvantine: OBS draws with a renderer other than Direct3D 11")
                  .size(),
              1u);
    EXPECT_EQ(status_of(filter_), "This computer can't send video to Corvantine");
    EXPECT_TRUE(taken_pictures().empty());
}

TEST_F(SendCaptureInObs, TexturesThatCannotBeMadeSetCannotDraw) {
    fail_device_call("IDXGIResource::GetSharedHandle", E_FAIL, -1);
    set_worker_mode(WorkerMode::TakePictures);
    attach(1920, 1080);
    ASSERT_TRUE(eventually([&] { return state_->cannot_draw.load(); }));
    wait_for_source_ticks();
    EXPECT_EQ(ObsHost::get().lines_containing("Send to Corvantine: no shared picture memory for Direct3D").size(), 1u);
}

TEST_F(SendCaptureInObs, KeyedMutexFailureNamesTheBrokenGeneration) {
    set_worker_mode(WorkerMode::HoldPictures);
    attach(1920, 1080);
    ASSERT_TRUE(eventually([&] { return state_->frame_ring.full(); }));
    fail_device_call("IDXGIKeyedMutex::AcquireSync", E_FAIL);
    ASSERT_TRUE(eventually([&] { return state_->broken_generation.load() != 0; }));
    auto frame = state_->frame_ring.pop();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(state_->broken_generation.load(), frame->generation);
}

}  // namespace
}  // namespace corvantine::test
