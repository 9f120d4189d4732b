// HevcDecoder on the simulated device, fed x265's streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "common/sdk_gaps.h"
#include "d3d11_support.h"
#include "decoder/d3d11/hevc_decoder.h"
#include "decoder/d3d11/read_back.h"
#include "support/frame_stamp.h"
#include "support/platform_calls.h"

namespace corvantine::decoder {
namespace {

namespace cp = corvantine_platform;
using corvantine::test::fail_device_call;
using corvantine::test::device_call_count;
using test_support::annex_b_samples;
using test_support::decoding_fixture;
using test_support::read_file;

struct DecodingStream {
    std::vector<std::uint8_t> record;
    std::vector<test_support::StreamSample> samples;
};

DecodingStream load(const std::string& name) {
    return {read_file(decoding_fixture(name + ".hvcc")), annex_b_samples(read_file(decoding_fixture(name + ".hevc")))};
}

std::string error_text(const DecodeError& e) { return e.fmt(); }

// The frame number a picture shows, read from its planes as the copy function sees them.
std::optional<std::uint32_t> stamp_of(const DecodedPicture& picture) {
    std::optional<std::uint32_t> stamp;
    auto read = read_back_picture(picture, [&](const PlaneView& y, const PlaneView&) {
        stamp = test::read_frame_stamp(y.bytes.data(), y.row_pitch);
    });
    EXPECT_TRUE(read) << (read ? "" : read.error().fmt());
    return stamp;
}

class DecodingTest : public test_support::SimulatedMachine {
protected:
    void SetUp() override {
        auto other = cp::hevc_adapter(L"Intel(R) UHD Graphics 770", {0x1111, 0}, 0x8086, 4);
        cp::set_adapters({other, cp::hevc_adapter(L"NVIDIA GeForce RTX 4070", {0x2222, 1}, 0x10DE, 4)});
    }
};

TEST_F(DecodingTest, X265StreamEndToEndOnAChosenAdapter) {
    const DecodingStream stream = load("p_pictures");
    const auto log = test_support::x265_log(decoding_fixture("p_pictures.csv"));
    ASSERT_EQ(stream.samples.size(), 14u);
    ASSERT_EQ(log.size(), stream.samples.size());

    auto decoder = HevcDecoder::open(stream.record, 0x0000000100002222ull, 2);
    ASSERT_TRUE(decoder) << decoder.error().fmt();
    EXPECT_EQ(decoder->adapter().description, "NVIDIA GeForce RTX 4070");
    EXPECT_TRUE(decoder->adapter().decodes);
    const std::size_t width = decoder->stream().visible_width, height = decoder->stream().visible_height;
    EXPECT_EQ(width, 200u);
    EXPECT_EQ(height, 120u);

    std::vector<DecodedPicture> held;
    for (std::size_t i = 0; i < stream.samples.size(); ++i) {
        const auto& sample = stream.samples[i];
        ASSERT_TRUE(decoder->decode({sample.bytes, i + 1}, held)) << i;
        ASSERT_EQ(held.size(), std::min<std::size_t>(i + 1, 2));
        EXPECT_EQ(held.back().sample_number, i + 1);

        // The caller's tight NV12 copy of the visible picture.
        std::vector<std::uint8_t> nv12(width * height * 3 / 2);
        auto read = read_back_picture(held.back(), [&](const PlaneView& y, const PlaneView& uv) {
            EXPECT_EQ(uv.bytes.data(), y.bytes.data() + y.bytes.size());
            EXPECT_EQ(uv.bytes.size(), y.bytes.size() / 2);
            for (std::size_t row = 0; row < height; ++row) {
                std::copy_n(y.bytes.data() + row * y.row_pitch, width, nv12.data() + row * width);
            }
            for (std::size_t row = 0; row < height / 2; ++row) {
                std::copy_n(uv.bytes.data() + row * uv.row_pitch, width, nv12.data() + (height + row) * width);
            }
        });
        ASSERT_TRUE(read) << read.error().fmt();
        // No reordering: the i-th picture decoded is the i-th frame.
        EXPECT_EQ(test::read_frame_stamp(nv12.data(), width), i);
        const auto submitted = cp::decoded_pictures().back();
        EXPECT_EQ(submitted.status_number, i + 1);
        EXPECT_EQ(submitted.slice_hash, sample.slice_hash());
        EXPECT_EQ(submitted.decode_error, "");
        if (held.size() == 2) held.erase(held.begin());
    }

    // The references each picture named are those x265 predicted it from.
    const auto pictures = cp::decoded_pictures();
    ASSERT_EQ(pictures.size(), log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        std::set<int> device(pictures[i].before_pocs.begin(), pictures[i].before_pocs.end());
        device.insert(pictures[i].after_pocs.begin(), pictures[i].after_pocs.end());
        std::set<int> x265(log[i].list0.begin(), log[i].list0.end());
        x265.insert(log[i].list1.begin(), log[i].list1.end());
        EXPECT_EQ(device, x265) << "picture " << i << " at POC " << log[i].poc;
        EXPECT_EQ(pictures[i].poc, log[i].poc);
    }
}

TEST_F(DecodingTest, IdrRestartsDecodeAndOldPicturesStayReadable) {
    const DecodingStream stream = load("idr_restart");
    const auto log = test_support::x265_log(decoding_fixture("idr_restart.csv"));
    auto decoder = HevcDecoder::open(stream.record, std::nullopt, 6);
    ASSERT_TRUE(decoder) << decoder.error().fmt();
    EXPECT_EQ(decoder->adapter().description, "Intel(R) UHD Graphics 770");
    std::vector<DecodedPicture> held;
    for (std::size_t i = 0; i < stream.samples.size(); ++i) {
        ASSERT_TRUE(decoder->decode({stream.samples[i].bytes, 10 * i}, held)) << i;
    }
    // Every picture is still held and still shows its own frame.
    ASSERT_EQ(held.size(), log.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(stamp_of(held[i]), i);
        EXPECT_EQ(cp::decoded_pictures()[i].poc, log[i].poc);
        EXPECT_EQ(cp::decoded_pictures()[i].status_number, i + 1);
    }
}

TEST_F(DecodingTest, PictureSlotsFollowTheHeldPicturesAndTheConfiguration) {
    const DecodingStream stream = load("p_pictures");
    // x265 with three references keeps a picture buffer of 4.
    struct Case {
        std::size_t held;
        UINT min_targets;
        std::size_t slots;
    };
    for (const Case c : {Case{4, 4, 9}, Case{1, 4, 7}, Case{1, 20, 20}, Case{0, 0, 7}, Case{59, 4, 64}}) {
        cp::set_adapters({cp::hevc_adapter(L"GPU", {1, 0}, 0x10DE, c.min_targets)});
        auto decoder = HevcDecoder::open(stream.record, std::nullopt, c.held);
        ASSERT_TRUE(decoder) << decoder.error().fmt();
        EXPECT_EQ(decoder->slot_count(), c.slots) << c.held << " held, " << c.min_targets << " targets";
        EXPECT_EQ(decoder->stream().slots.size(), c.slots);
    }
    auto too_many = HevcDecoder::open(stream.record, std::nullopt, 60);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(error_text(too_many.error()),
              "holding 60 pictures needs 65 picture slots, over the 64 the picture buffer keeps");
    auto wrapping = HevcDecoder::open(stream.record, std::nullopt, std::numeric_limits<std::size_t>::max() - 2);
    ASSERT_FALSE(wrapping);
    EXPECT_EQ(error_text(wrapping.error()), "holding 18446744073709551613 pictures needs 18446744073709551615 picture "
                                            "slots, over the 64 the picture buffer keeps");
    EXPECT_EQ(cp::live_objects(), 0);
}

TEST_F(DecodingTest, HoldingMorePicturesThanAnnouncedRunsOutOfSlots) {
    const DecodingStream stream = load("p_pictures");
    auto decoder = HevcDecoder::open(stream.record, std::nullopt, 1);
    ASSERT_TRUE(decoder);
    ASSERT_EQ(decoder->slot_count(), 7u);
    std::vector<DecodedPicture> held;
    std::size_t i = 0;
    // Every held picture keeps its slot, reference or not.
    for (; i < 7; ++i) ASSERT_TRUE(decoder->decode({stream.samples[i].bytes, i + 1}, held)) << i;
    auto refused = decoder->decode({stream.samples[i].bytes, i + 1}, held);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "no free picture slot: the caller holds too many pictures");
    EXPECT_EQ(held.size(), 7u);
    held.erase(held.begin(), held.end() - 1);
    EXPECT_TRUE(decoder->decode({stream.samples[i].bytes, i + 2}, held));
}

TEST_F(DecodingTest, SampleNumbersMustRise) {
    const DecodingStream stream = load("idr_restart");
    const DecodeError order(StreamFault::of(StreamFaultKind::order));
    struct Case {
        std::vector<std::uint64_t> numbers;
        std::size_t refused;  // index of the refused sample
    };
    for (const Case& c : {Case{{1, 2, 2}, 2}, Case{{1, 3, 2}, 2}, Case{{0, 1, 1}, 2}}) {
        auto decoder = HevcDecoder::open(stream.record, std::nullopt, 3);
        ASSERT_TRUE(decoder);
        std::vector<DecodedPicture> held;
        for (std::size_t i = 0; i < c.numbers.size(); ++i) {
            auto result = decoder->decode({stream.samples[i].bytes, c.numbers[i]}, held);
            EXPECT_EQ(result.has_value(), i != c.refused) << i;
            if (i == c.refused) {
                EXPECT_EQ(result.error(), order);
            }
        }
    }
    // A sample that fails still uses up its number.
    auto decoder = HevcDecoder::open(stream.record, std::nullopt, 3);
    ASSERT_TRUE(decoder);
    std::vector<DecodedPicture> held;
    const std::uint8_t broken[] = {0, 0, 0, 9, 1};
    EXPECT_FALSE(decoder->decode({broken, 5}, held));
    auto again = decoder->decode({stream.samples[0].bytes, 5}, held);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), order);
    EXPECT_TRUE(decoder->decode({stream.samples[0].bytes, 6}, held));
}

TEST_F(DecodingTest, BusyBeginFrameIsRetried) {
    const DecodingStream stream = load("idr_restart");
    for (const HRESULT busy : {E_PENDING, D3DERR_WASSTILLDRAWING, DXGI_ERROR_WAS_STILL_DRAWING}) {
        cp::set_adapters({cp::hevc_adapter(L"GPU", {1, 0})});
        auto decoder = HevcDecoder::open(stream.record, std::nullopt, 1);
        ASSERT_TRUE(decoder);
        fail_device_call("ID3D11VideoContext::DecoderBeginFrame", busy, 5);
        std::vector<DecodedPicture> held;
        ASSERT_TRUE(decoder->decode({stream.samples[0].bytes, 1}, held));
        EXPECT_EQ(device_call_count("ID3D11VideoContext::DecoderBeginFrame"), 6);
        EXPECT_EQ(held.size(), 1u);
    }

    // Another failure is not retried, and no frame is ended.
    cp::set_adapters({cp::hevc_adapter(L"GPU", {1, 0})});
    auto decoder = HevcDecoder::open(stream.record, std::nullopt, 1);
    ASSERT_TRUE(decoder);
    std::vector<DecodedPicture> held;
    fail_device_call("ID3D11VideoContext::DecoderBeginFrame", DXGI_ERROR_DEVICE_REMOVED);
    auto removed = decoder->decode({stream.samples[0].bytes, 1}, held);
    ASSERT_FALSE(removed);
    EXPECT_EQ(error_text(removed.error()),
              "the GPU did not start a picture (The GPU device instance has been suspended. Use "
              "GetDeviceRemovedReason to determine the appropriate action. (0x887A0005))");
    EXPECT_EQ(device_call_count("ID3D11VideoContext::DecoderBeginFrame"), 1);

    // A GPU busy for a whole second gives up.
    fail_device_call("ID3D11VideoContext::DecoderBeginFrame", D3DERR_WASSTILLDRAWING, -1);
    const auto start = std::chrono::steady_clock::now();
    auto busy = decoder->decode({stream.samples[0].bytes, 2}, held);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(busy);
    EXPECT_EQ(error_text(busy.error()), "the GPU did not start a picture (0x8876021C)");
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_GT(device_call_count("ID3D11VideoContext::DecoderBeginFrame"), 10);
    EXPECT_EQ(device_call_count("ID3D11VideoContext::DecoderEndFrame"), 0);
    EXPECT_TRUE(held.empty());
}

// A GPU still busy now and then, as drivers answer under load: each busy
// start is tried again and the stream decodes as on an idle GPU.
TEST_F(DecodingTest, AGpuBusyNowAndThenDecodesEveryPicture) {
    const DecodingStream stream = load("p_pictures");
    auto decoder = HevcDecoder::open(stream.record, std::nullopt, 1);
    ASSERT_TRUE(decoder) << decoder.error().fmt();
    cp::pend_begin_frames(3);
    std::vector<DecodedPicture> held;
    for (std::size_t i = 0; i < stream.samples.size(); ++i) {
        held.clear();
        auto decoded = decoder->decode({stream.samples[i].bytes, i + 1}, held);
        ASSERT_TRUE(decoded) << i << ": " << decoded.error().fmt();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(stamp_of(held.back()), i) << i;
    }
    // Every third start found the GPU busy and was made again.
    const int samples = static_cast<int>(stream.samples.size());
    EXPECT_EQ(device_call_count("ID3D11VideoContext::DecoderBeginFrame"), samples + (samples - 1) / 2);
    EXPECT_EQ(device_call_count("ID3D11VideoContext::DecoderEndFrame"), samples);
    const auto pictures = cp::decoded_pictures();
    ASSERT_EQ(pictures.size(), stream.samples.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].slice_hash, stream.samples[i].slice_hash()) << i;
        EXPECT_EQ(pictures[i].decode_error, "") << i;
    }
}

TEST_F(DecodingTest, FailuresWhileSubmittingDecodeNothingAndLeaveTheStream) {
    const DecodingStream stream = load("idr_restart");
    struct Case {
        const char* call;
        int skip;
        std::string text;
    };
    const std::string unspecified = " (Unspecified error (0x80004005))";
    const Case cases[] = {
        {"ID3D11VideoContext::GetDecoderBuffer", 0, "the GPU gave no buffer for a picture" + unspecified},
        {"ID3D11VideoContext::GetDecoderBuffer", 2, "the GPU gave no buffer for a picture" + unspecified},
        {"ID3D11VideoContext::ReleaseDecoderBuffer", 1, "the GPU did not take back a buffer" + unspecified},
        {"ID3D11VideoContext::SubmitDecoderBuffers", 0, "the GPU refused a picture" + unspecified},
        {"ID3D11VideoContext::DecoderEndFrame", 0, "the GPU did not end a picture" + unspecified},
    };
    for (const Case& c : cases) {
        cp::set_adapters({cp::hevc_adapter(L"GPU", {1, 0})});
        auto decoder = HevcDecoder::open(stream.record, std::nullopt, 1);
        ASSERT_TRUE(decoder);
        fail_device_call(c.call, E_FAIL, 1, c.skip);
        std::vector<DecodedPicture> held;
        auto result = decoder->decode({stream.samples[0].bytes, 1}, held);
        ASSERT_FALSE(result) << c.call;
        EXPECT_EQ(error_text(result.error()), c.text);
        EXPECT_TRUE(held.empty());
        // Every frame begun was ended, and the stream still waits for its first picture.
        EXPECT_EQ(device_call_count("ID3D11VideoContext::DecoderEndFrame"), 1) << c.call;
        EXPECT_TRUE(decoder->decode({stream.samples[0].bytes, 2}, held)) << c.call;
    }

    // Buffers too small for what the picture needs.
    struct Small {
        UINT cp::SimulatedAdapter::*size;
        UINT value;
        std::string text;
    };
    const Small small[] = {
        {&cp::SimulatedAdapter::picture_parameters_size, 200, "232 bytes do not fit the decoder's 200 byte buffer"},
        {&cp::SimulatedAdapter::slice_control_size, 9, "10 bytes do not fit the decoder's 9 byte buffer"},
        {&cp::SimulatedAdapter::bitstream_size, 256, "does not fit the decoder's 256 byte bitstream buffer"},
    };
    for (const Small& c : small) {
        auto adapter = cp::hevc_adapter(L"GPU", {1, 0});
        adapter.*c.size = c.value;
        cp::set_adapters({adapter});
        auto decoder = HevcDecoder::open(stream.record, std::nullopt, 1);
        ASSERT_TRUE(decoder);
        std::vector<DecodedPicture> held;
        auto result = decoder->decode({stream.samples[0].bytes, 1}, held);
        ASSERT_FALSE(result) << c.text;
        EXPECT_NE(error_text(result.error()).find(c.text), std::string::npos) << error_text(result.error());
        EXPECT_EQ(device_call_count("ID3D11VideoContext::DecoderEndFrame"), 1);
        EXPECT_TRUE(cp::decoded_pictures().empty());
    }
}

}  // namespace
}  // namespace corvantine::decoder
