// The decoding stage: sample numbers, read-back into pooled buffers, and a
// decoder that loses its graphics device.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "decoding_support.h"
#include "obs_host.h"
#include "plugin/decode/d3d11/camera_decoder.h"
#include "support/platform_calls.h"

namespace corvantine::plugin {
namespace {

namespace cp = corvantine_platform;
using corvantine::test::fail_device_call;
using corvantine::test::device_call_count;

class DecodingStage : public ::testing::Test {
protected:
    void SetUp() override { cp::set_adapters({cp::hevc_adapter(L"NVIDIA GeForce RTX 4070", {0x1234, 0})}); }
    void TearDown() override {
        cp::clear_failures();
        EXPECT_EQ(cp::live_objects(), 0);
    }
    static CameraDecoder open(const test_support::Stream& stream, std::size_t held) {
        auto decoder = open_camera_decoder(stream.config, held);
        EXPECT_TRUE(decoder) << decoder.error();
        return std::move(*decoder);
    }
    // Decodes one sample; the picture, or nothing with the failure in `failure`.
    static std::optional<PooledPicture> decode(CameraDecoder& decoder, const test_support::StreamSample& sample,
                                               std::string* failure = nullptr) {
        auto result = decode_sample(decoder, sample.bytes);
        if (!result) {
            if (failure) *failure = result.error();
            return std::nullopt;
        }
        return std::move(*result);
    }
    test_support::Stream stream_ = test_support::idr_restart();
};

TEST_F(DecodingStage, OpensWithTheVisibleSizeAnEmptyPoolAndNoSamples) {
    const auto stream = test_support::fixture_stream("odd_size");
    CameraDecoder decoder = open(stream, 2);
    EXPECT_EQ(decoder.width(), 90u);
    EXPECT_EQ(decoder.height(), 50u);
    EXPECT_EQ(decoder.sample_count(), 0u);
    EXPECT_EQ(decoder.pool()->spare_count(), 0u);
}

// Samples given in turn: which sample of the stream, whether its submission
// is refused, and whether a picture comes out.
struct SampleStep {
    std::size_t sample;
    bool refused;
    bool decodes;
};

struct NumberingCase {
    const char* label;
    std::vector<SampleStep> steps;
    friend void PrintTo(const NumberingCase& c, std::ostream* os) { *os << c.label; }
};

class SampleNumbers : public DecodingStage, public ::testing::WithParamInterface<NumberingCase> {};

TEST_P(SampleNumbers, CountFromOneAndAFailureUsesUpItsNumber) {
    const NumberingCase& c = GetParam();
    CameraDecoder decoder = open(stream_, 2);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const SampleStep& step = c.steps[i];
        if (step.refused) fail_device_call("ID3D11VideoContext::SubmitDecoderBuffers", E_INVALIDARG);
        std::string failure;
        auto picture = decode(decoder, stream_.samples[step.sample], &failure);
        EXPECT_EQ(decoder.sample_count(), i + 1);
        if (!step.decodes) {
            EXPECT_FALSE(picture);
            EXPECT_FALSE(failure.empty());
            if (step.refused) {
                EXPECT_EQ(failure, "the GPU refused a picture (The parameter is incorrect. (0x80070057))");
            }
            continue;
        }
        ASSERT_TRUE(picture) << i << ": " << failure;
        ASSERT_TRUE(picture->on_adapter());
        EXPECT_EQ(picture->decoded()->sample_number, i + 1);
    }
}

// Samples 0 and 3 of the stream are IDR pictures; a failure costs the pictures
// up to the next one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleNumbers,
    ::testing::Values(NumberingCase{"all_decode", {{0, false, true}, {1, false, true}, {2, false, true}}},
                      NumberingCase{"second_refused", {{0, false, true}, {1, true, false}, {3, false, true}}},
                      NumberingCase{"first_refused", {{0, true, false}, {3, false, true}, {4, false, true}}},
                      NumberingCase{"refused_then_missing_reference",
                                    {{0, false, true}, {1, true, false}, {2, false, false}, {3, false, true}}},
                      NumberingCase{"missing_reference_then_key",
                                    {{1, false, false}, {2, false, false}, {3, false, true}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DecodingStage, ReadsBackTheSamePicturesAsTheDecodersOwnReadBack) {
    for (const std::string name : {"odd_size", "camera_1080p", "p_pictures"}) {
        const auto stream = name == "p_pictures"
                                ? test_support::load_stream(decoder::test_support::decoding_fixture("p_pictures.hvcc"),
                                                       decoder::test_support::decoding_fixture("p_pictures.hevc"))
                                : test_support::fixture_stream(name);
        const auto expected = test_support::reference_pictures(stream, std::min<std::size_t>(stream.samples.size(), 3));
        CameraDecoder decoder = open(stream, 1);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            auto picture = decode(decoder, stream.samples[i]);
            ASSERT_TRUE(picture) << name;
            read_picture_nv12(*picture);
            ASSERT_TRUE(picture->in_memory()) << name;
            EXPECT_EQ(picture->bytes()->size(), decoder.width() * decoder.height() * 3 / 2) << name;
            EXPECT_TRUE(*picture->bytes() == expected[i]) << name << " picture " << i;
            // A second read leaves a picture in memory as it is.
            const auto* before = picture->bytes()->data();
            read_picture_nv12(*picture);
            EXPECT_EQ(picture->bytes()->data(), before);
        }
    }
}

// Mapped rows wider than the picture: the copy skips the padding of every row.
TEST_F(DecodingStage, ReadBackSkipsTheRowPadding) {
    for (UINT extra : {0u, 64u, 768u, 1u}) {
        auto adapter = cp::hevc_adapter(L"GPU", {1, 0});
        adapter.extra_row_pitch = extra;
        cp::set_adapters({adapter});
        const auto stream = test_support::fixture_stream("odd_size");
        const auto expected = test_support::reference_pictures(stream, 1);
        CameraDecoder decoder = open(stream, 1);
        auto picture = decode(decoder, stream.samples[0]);
        ASSERT_TRUE(picture);
        read_picture_nv12(*picture);
        ASSERT_TRUE(picture->in_memory()) << extra;
        EXPECT_TRUE(*picture->bytes() == expected[0]) << "extra pitch " << extra;
    }
}

TEST_F(DecodingStage, ABufferFromThePoolIsReusedAndComesBackWhenThePictureIsDropped) {
    CameraDecoder decoder = open(stream_, 2);
    const std::uint8_t* first_bytes = nullptr;
    {
        auto picture = decode(decoder, stream_.samples[0]);
        read_picture_nv12(*picture);
        ASSERT_TRUE(picture->in_memory());
        first_bytes = picture->bytes()->data();
        EXPECT_EQ(decoder.pool()->spare_count(), 0u);
    }
    EXPECT_EQ(decoder.pool()->spare_count(), 1u);
    auto picture = decode(decoder, stream_.samples[1]);
    read_picture_nv12(*picture);
    ASSERT_TRUE(picture->in_memory());
    EXPECT_EQ(picture->bytes()->data(), first_bytes);
    EXPECT_EQ(decoder.pool()->spare_count(), 0u);
}

TEST_F(DecodingStage, ThePoolOutlivesItsDecoderWhilePicturesAreHeld) {
    std::optional<PooledPicture> picture;
    PayloadPoolHandle pool;
    {
        CameraDecoder decoder = open(stream_, 1);
        picture = decode(decoder, stream_.samples[0]);
        pool = decoder.pool();
    }
    read_picture_nv12(*picture);
    ASSERT_TRUE(picture->in_memory());
    picture.reset();
    EXPECT_EQ(pool->spare_count(), 1u);
}

// Dropping a picture on the adapter frees its slot: a decoder opened to hold
// one picture decodes a whole stream when each is dropped, and runs out of
// slots when they are all kept.
TEST_F(DecodingStage, DroppingAPictureOnTheAdapterFreesItsSlot) {
    const auto stream = test_support::load_stream(decoder::test_support::decoding_fixture("p_pictures.hvcc"),
                                             decoder::test_support::decoding_fixture("p_pictures.hevc"));
    {
        CameraDecoder decoder = open(stream, 1);
        for (const auto& sample : stream.samples) {
            std::string failure;
            EXPECT_TRUE(decode(decoder, sample, &failure)) << failure;
        }
    }
    CameraDecoder decoder = open(stream, 1);
    std::vector<PooledPicture> kept;
    std::string failure;
    for (const auto& sample : stream.samples) {
        auto picture = decode(decoder, sample, &failure);
        if (!picture) break;
        kept.push_back(std::move(*picture));
    }
    EXPECT_LT(kept.size(), stream.samples.size());
    EXPECT_EQ(failure, "no free picture slot: the caller holds too many pictures");
}

TEST_F(DecodingStage, AFailedReadBackGivesTheBufferBackAndLeavesThePictureOnTheAdapter) {
    CameraDecoder decoder = open(stream_, 2);
    // One spare in the pool, from a picture read and dropped.
    {
        auto picture = decode(decoder, stream_.samples[0]);
        read_picture_nv12(*picture);
    }
    ASSERT_EQ(decoder.pool()->spare_count(), 1u);
    auto picture = decode(decoder, stream_.samples[1]);
    fail_device_call("ID3D11DeviceContext::Map", E_OUTOFMEMORY);
    read_picture_nv12(*picture);
    EXPECT_TRUE(picture->on_adapter());
    EXPECT_EQ(decoder.pool()->spare_count(), 1u);
    // The picture can be read once the device answers again.
    read_picture_nv12(*picture);
    EXPECT_TRUE(picture->in_memory());
    EXPECT_EQ(decoder.pool()->spare_count(), 0u);
}

// A plane that ends before the rows to copy fails that picture's read: the
// picture is taller than the textures the device mapped.
TEST_F(DecodingStage, APlaneShorterThanThePictureIsAFailedRead) {
    CameraDecoder decoder = open(stream_, 2);
    auto decoded = decode(decoder, stream_.samples[0]);
    ASSERT_TRUE(decoded);
    PooledPicture tall(decoder.pool(), *decoded->decoded(), decoder.width(), 4096);
    read_picture_nv12(tall);
    EXPECT_TRUE(tall.on_adapter());
    // The buffer the copy had made room in is a spare now.
    EXPECT_EQ(decoder.pool()->spare_count(), 1u);
    PooledPicture wide(decoder.pool(), *decoded->decoded(), 4096, decoder.height());
    read_picture_nv12(wide);
    EXPECT_TRUE(wide.on_adapter());
    // The same picture at its own size reads.
    read_picture_nv12(*decoded);
    EXPECT_TRUE(decoded->in_memory());
}

TEST_F(DecodingStage, TakingTheBufferOfAPictureInMemory) {
    CameraDecoder decoder = open(stream_, 2);
    auto picture = decode(decoder, stream_.samples[0]);
    EXPECT_FALSE(picture->take_buffer());
    read_picture_nv12(*picture);
    const std::vector<std::uint8_t> bytes = *picture->bytes();
    auto buffer = picture->take_buffer();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->width, 128u);
    EXPECT_EQ(buffer->height, 72u);
    EXPECT_TRUE(buffer->bytes == bytes);
    EXPECT_FALSE(picture->in_memory());
    EXPECT_FALSE(picture->on_adapter());
    picture.reset();
    // A taken buffer is the caller's: nothing went back to the pool.
    EXPECT_EQ(decoder.pool()->spare_count(), 0u);
}

// The device lost under a decode or a read-back: the stage opens its decoder
// again on a new device at the next key frame, without a new configuration.
struct LostCase {
    const char* label;
    const char* call;
    HRESULT code;
    const char* failure;  // how the failed decode starts; empty for a read-back
    friend void PrintTo(const LostCase& c, std::ostream* os) { *os << c.label; }
};

class LostDevice : public DecodingStage, public ::testing::WithParamInterface<LostCase> {
protected:
    static std::vector<std::string> stage_lines() {
        return test::ObsHost::get().lines_containing("[corvantine-camera]");
    }
};

TEST_P(LostDevice, OpensAgainAtTheNextKeyFrameAndLogsOnce) {
    const LostCase& c = GetParam();
    // What a decoder that starts at the key frame gives.
    const auto expected = test_support::reference_pictures(stream_, 3, 3);
    auto& host = test::ObsHost::get();
    CameraDecoder decoder = open(stream_, 2);
    const int devices = device_call_count("D3D11CreateDevice");
    host.clear_lines();

    auto first = decode(decoder, stream_.samples[0]);
    ASSERT_TRUE(first);
    std::string failure;
    const bool in_read = std::string(c.call) == "ID3D11DeviceContext::Map";
    fail_device_call(c.call, c.code);
    if (in_read) {
        read_picture_nv12(*first);
        EXPECT_TRUE(first->on_adapter());
        // Sample 2 (not a key frame) finds the note and waits.
        EXPECT_FALSE(decode(decoder, stream_.samples[1], &failure));
        EXPECT_TRUE(failure.empty()) << failure;
    } else {
        EXPECT_FALSE(decode(decoder, stream_.samples[1], &failure));
        EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    }
    EXPECT_TRUE(decoder.waiting_for_new_device());
    // Sample 3 is no key frame either: nothing, quietly, on no new device.
    failure.clear();
    EXPECT_FALSE(decode(decoder, stream_.samples[2], &failure));
    EXPECT_TRUE(failure.empty()) << failure;
    EXPECT_EQ(device_call_count("D3D11CreateDevice"), devices);
    // The first picture of the lost device cannot be read any more; that does
    // not count as a second loss.
    fail_device_call("ID3D11DeviceContext::Map", c.code);
    read_picture_nv12(*first);
    EXPECT_TRUE(first->on_adapter());
    const auto lines = stage_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].find("the graphics device was lost") != std::string::npos) << lines[0];

    // Sample 4 is the key frame: a new device, and the pictures come back.
    for (std::size_t i = 3; i < 6; ++i) {
        auto picture = decode(decoder, stream_.samples[i], &failure);
        ASSERT_TRUE(picture) << i << ": " << failure;
        EXPECT_EQ(picture->decoded()->sample_number, i + 1);
        read_picture_nv12(*picture);
        ASSERT_TRUE(picture->in_memory());
        EXPECT_TRUE(*picture->bytes() == expected[i - 3]) << "picture " << i;
    }
    EXPECT_FALSE(decoder.waiting_for_new_device());
    EXPECT_GT(device_call_count("D3D11CreateDevice"), devices);
    EXPECT_EQ(stage_lines(), (std::vector<std::string>{lines[0], "[corvantine-camera] decoding on NVIDIA GeForce RTX 4070"}));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LostDevice,
    ::testing::Values(LostCase{"decode_removed", "ID3D11VideoContext::DecoderBeginFrame", DXGI_ERROR_DEVICE_REMOVED,
                               "the GPU did not start a picture ("},
                      LostCase{"decode_reset", "ID3D11VideoContext::SubmitDecoderBuffers", DXGI_ERROR_DEVICE_RESET,
                               "the GPU refused a picture ("},
                      LostCase{"read_back_removed", "ID3D11DeviceContext::Map", DXGI_ERROR_DEVICE_REMOVED, ""},
                      LostCase{"read_back_reset", "ID3D11DeviceContext::Map", DXGI_ERROR_DEVICE_RESET, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Other failures of the device are that picture's alone: no new device.
TEST_F(DecodingStage, AHungDeviceIsNotReopened) {
    CameraDecoder decoder = open(stream_, 2);
    ASSERT_TRUE(decode(decoder, stream_.samples[0]));
    fail_device_call("ID3D11VideoContext::DecoderBeginFrame", DXGI_ERROR_DEVICE_HUNG);
    EXPECT_FALSE(decode(decoder, stream_.samples[1]));
    EXPECT_FALSE(decoder.waiting_for_new_device());
}

TEST_F(DecodingStage, AFailedReopeningIsReportedAndTriedAgainAtTheNextKeyFrame) {
    CameraDecoder decoder = open(stream_, 2);
    ASSERT_TRUE(decode(decoder, stream_.samples[0]));
    fail_device_call("ID3D11VideoContext::DecoderBeginFrame", DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_FALSE(decode(decoder, stream_.samples[1]));
    fail_device_call("D3D11CreateDevice", E_OUTOFMEMORY);
    std::string failure;
    EXPECT_FALSE(decode(decoder, stream_.samples[3], &failure));
    EXPECT_TRUE(failure.starts_with("a graphics adapter could not be asked whether it decodes HEVC")) << failure;
    EXPECT_TRUE(decoder.waiting_for_new_device());
    EXPECT_FALSE(decode(decoder, stream_.samples[4], &failure));
    // The stream starts again with the next key frame, here the stream's first.
    EXPECT_TRUE(decode(decoder, stream_.samples[0], &failure)) << failure;
    EXPECT_FALSE(decoder.waiting_for_new_device());
}

}  // namespace
}  // namespace corvantine::plugin
