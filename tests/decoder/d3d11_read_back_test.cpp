// Reading decoded pictures back into CPU memory.

#include <gtest/gtest.h>

#include "d3d11_support.h"
#include "decoder/d3d11/hevc_decoder.h"
#include "decoder/d3d11/read_back.h"
#include "support/frame_stamp.h"
#include "support/platform_calls.h"

namespace corvantine::decoder {
namespace {

namespace cp = corvantine_platform;
using corvantine::test::fail_device_call;
using test_support::annex_b_samples;
using test_support::read_file;

// Fixture whose base class sets up one simulated adapter and, on destruction, expects every
// platform object to have been released, so each test must drop all pictures it reads.
class ReadBackTest : public test_support::SimulatedMachine {
protected:
    // Decodes the first `count` pictures of a stream and keeps them.
    std::vector<DecodedPicture> decode(const std::string& hvcc, const std::string& hevc, std::size_t count,
                                       std::uint32_t* coded_height = nullptr) {
        // The third argument is the same `count` as the number of samples decoded below.
        auto decoder = HevcDecoder::open(read_file(hvcc), std::nullopt, count);
        EXPECT_TRUE(decoder) << decoder.error().fmt();
        if (!decoder) return {};
        // Read from the opened stream before any sample is decoded, so a caller can check it even
        // when decoding later fails.
        if (coded_height) *coded_height = decoder->stream().coded_height;
        const auto samples = annex_b_samples(read_file(hevc));
        std::vector<DecodedPicture> pictures;
        for (std::size_t i = 0; i < count; ++i) {
            // Each sample is tagged with its index `i`; in these fixtures that index equals the
            // frame stamp the pictures carry, which the tests below rely on. Pictures are appended
            // to `pictures` as the decoder hands them out.
            EXPECT_TRUE(decoder->decode({samples[i].bytes, i}, pictures));
        }
        return pictures;  // the decoder is dropped here
    }
    std::vector<DecodedPicture> decode_small(std::size_t count) {
        return decode(test_support::decoding_fixture("idr_restart.hvcc"), test_support::decoding_fixture("idr_restart.hevc"),
                      count);
    }
};

// Takes one picture of a 1080-line stream and checks the plane sizes the read-back hands to its
// callback: 1152 rows of Y and half as many rows of UV, with the same pitch for both planes.
TEST_F(ReadBackTest, A1080pPictureFillsTexturesOf1152Rows) {
    std::uint32_t coded_height = 0;
    const auto pictures = decode(test_support::decoding_fixture("camera_1080p_stream.hvcc"),
                                 test_support::decoding_fixture("camera_1080p_stream.hevc"), 1, &coded_height);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(coded_height, 1088u);  // x265 codes the 1080 lines as 1088
    int calls = 0;
    // The callback runs inside the read; `calls` proves it runs exactly once for a successful
    // read.
    auto read = read_back_picture(pictures[0], [&](const PlaneView& y, const PlaneView& uv) {
        ++calls;
        // Rows are padded past the 1920 visible columns, so any copy out of the planes must step
        // by `row_pitch`, not by the width.
        EXPECT_GT(y.row_pitch, 1920u);
        EXPECT_EQ(y.bytes.size(), y.row_pitch * 1152);
        EXPECT_EQ(uv.bytes.size(), uv.row_pitch * 576);
        EXPECT_EQ(uv.row_pitch, y.row_pitch);
        // The first picture of the stream carries stamp 0, read from the Y plane at its own pitch.
        EXPECT_EQ(test::read_frame_stamp(y.bytes.data(), y.row_pitch), 0u);
        // The UV plane follows the 1152 rows of Y: its first row is the chroma
        // of the picture's top, grey under the stamp.
        EXPECT_EQ(uv.bytes[0], 128);
        // Cr, the second byte of the interleaved UV pair, is grey as well.
        EXPECT_EQ(uv.bytes[1], 128);
    });
    ASSERT_TRUE(read) << read.error().fmt();
    EXPECT_EQ(calls, 1);
}

// Replaces the adapter from SetUp with one whose textures have 768 extra bytes per row; it must be
// set before decoding so the device is made on it.
TEST_F(ReadBackTest, WideRowPitch) {
    auto adapter = cp::hevc_adapter(L"GPU", {1, 0});
    adapter.extra_row_pitch = 768;
    cp::set_adapters({adapter});
    const auto pictures = decode_small(2);
    ASSERT_EQ(pictures.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto read = read_back_picture(pictures[i], [&](const PlaneView& y, const PlaneView& uv) {
            // The small stream's own pitch is 256, so the padded pitch is 256 + 768 = 1024.
            EXPECT_EQ(y.row_pitch, 256u + 768u);
            EXPECT_EQ(y.bytes.size(), y.row_pitch * 128);
            EXPECT_EQ(test::read_frame_stamp(y.bytes.data(), y.row_pitch), i);
            // Byte 20 of UV row 5 is only grey if the plane is addressed with the padded pitch,
            // not the width.
            EXPECT_EQ(uv.bytes[5 * uv.row_pitch + 20], 128);
        });
        ASSERT_TRUE(read);
    }
}

// Pictures keep their textures, context and device alive after `decode` has dropped the decoder;
// releasing the last picture must release all of them.
TEST_F(ReadBackTest, PicturesOutliveTheirDecoder) {
    auto pictures = decode_small(3);
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_GT(cp::live_objects(), 0);  // the textures, their context and device
    // `i-- > 0` tests before decrementing, so the body sees 2, 1 and 0: the newest picture is read
    // and then released first.
    for (std::size_t i = 3; i-- > 0;) {
        std::optional<std::uint32_t> stamp;
        ASSERT_TRUE(read_back_picture(pictures[i], [&](const PlaneView& y, const PlaneView&) {
            stamp = test::read_frame_stamp(y.bytes.data(), y.row_pitch);
        }));
        EXPECT_EQ(stamp, i);
        // Drops picture `i`, the last element, so the next iteration reads a picture that is still
        // held.
        pictures.pop_back();
    }
    EXPECT_EQ(cp::live_objects(), 0);
}

// A read started from inside another read's callback fails without calling its own callback; once
// the outer read returns, the same picture reads normally, so the refusal does not outlast the
// outer read.
TEST_F(ReadBackTest, AReadInsideAnotherReadIsRefused) {
    const auto pictures = decode_small(2);
    ASSERT_EQ(pictures.size(), 2u);
    std::optional<DecodeResult<void>> inner;
    auto outer = read_back_picture(pictures[0], [&](const PlaneView&, const PlaneView&) {
        inner = read_back_picture(pictures[1], [](const PlaneView&, const PlaneView&) { ADD_FAILURE(); });
    });
    ASSERT_TRUE(outer);
    // `inner` was set by the callback and holds an error rather than success.
    ASSERT_TRUE(inner && !*inner);
    EXPECT_EQ(inner->error().fmt(), "a picture was read inside another's read");
    int calls = 0;
    EXPECT_TRUE(read_back_picture(pictures[1], [&](const PlaneView&, const PlaneView&) { ++calls; }));
    EXPECT_EQ(calls, 1);
}

// The simulated Map fails once with DEVICE_REMOVED; the read reports the system message and
// HRESULT without calling the callback, and the following read of the same picture succeeds.
TEST_F(ReadBackTest, AFailedMapReportsAndAllowsTheNextRead) {
    const auto pictures = decode_small(1);
    ASSERT_EQ(pictures.size(), 1u);
    fail_device_call("ID3D11DeviceContext::Map", DXGI_ERROR_DEVICE_REMOVED);
    auto failed = read_back_picture(pictures[0], [](const PlaneView&, const PlaneView&) { ADD_FAILURE(); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().fmt(),
              "the picture could not be read (The GPU device instance has been suspended. Use GetDeviceRemovedReason "
              "to determine the appropriate action. (0x887A0005))");
    EXPECT_TRUE(read_back_picture(pictures[0], [](const PlaneView&, const PlaneView&) {}));
}

}  // namespace
}  // namespace corvantine::decoder
