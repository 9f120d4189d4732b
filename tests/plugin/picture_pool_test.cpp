// The NV12 copy out of mapped planes, and the pool of spare buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/decode/d3d11/camera_decoder.h"
#include "plugin/decode/d3d11/payload_pool.h"

namespace corvantine::plugin {
namespace {

constexpr std::uint8_t kPadding = 0xEE;

// A mapped plane: every visible byte a function of its place, the rest padding.
std::vector<std::uint8_t> plane(std::size_t pitch, std::size_t rows, std::size_t width, std::uint8_t salt) {
    std::vector<std::uint8_t> bytes(pitch * rows, kPadding);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t x = 0; x < width && x < pitch; ++x) {
            bytes[r * pitch + x] = static_cast<std::uint8_t>((r * 7 + x * 3 + salt) % 200);
        }
    }
    return bytes;
}

struct CopyCase {
    const char* label;
    std::uint64_t width, height;
    std::size_t pitch;
    // Rows the device mapped in each plane, and bytes cut off each plane's end.
    std::size_t y_rows, uv_rows;
    std::size_t y_cut = 0, uv_cut = 0;
    bool copies = true;
    friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }
};

const CopyCase kCopyCases[] = {
    {"hd_pitch_2048", 1920, 1080, 2048, 1152, 576},
    {"hd_tight", 1920, 1080, 1920, 1080, 540},
    {"odd_size", 90, 50, 256, 128, 64},
    {"odd_height", 64, 33, 64, 33, 16},
    {"one_row", 64, 1, 64, 1, 0},
    {"two_rows", 64, 2, 64, 2, 1},
    {"nothing", 0, 0, 64, 0, 0},
    // Rows of an odd width start at every offset from a 16-byte boundary.
    {"odd_width", 83, 17, 96, 17, 8, 13, 13},
    {"narrower_than_a_store", 7, 5, 9, 5, 2, 2, 2},
    // The last row of each plane needs only width bytes, not a whole pitch.
    {"last_rows_without_padding", 64, 4, 100, 4, 2, 36, 36},
    {"y_plane_one_byte_short", 64, 4, 100, 4, 2, 37, 0, false},
    {"uv_plane_one_byte_short", 64, 4, 100, 4, 2, 0, 37, false},
    {"y_plane_row_short", 1920, 1080, 2048, 1079, 576, 0, 0, false},
    {"uv_plane_row_short", 1920, 1080, 2048, 1152, 539, 0, 0, false},
    {"uv_plane_empty", 64, 4, 64, 4, 0, 0, 0, false},
    {"pitch_narrower_than_width", 64, 4, 32, 8, 4, 0, 0, false},
};

class CopyPlanes : public ::testing::TestWithParam<CopyCase> {};

// A buffer comes to the copy either new or from the pool still holding an
// earlier picture of the same size; both must end as the tight picture.
TEST_P(CopyPlanes, CopiesTheVisibleRowsTightlyOrRefusesAShortPlane) {
    const CopyCase& c = GetParam();
    auto y_bytes = plane(c.pitch, c.y_rows, c.width, 1);
    auto uv_bytes = plane(c.pitch, c.uv_rows, c.width, 2);
    y_bytes.resize(y_bytes.size() - c.y_cut);
    uv_bytes.resize(uv_bytes.size() - c.uv_cut);
    const decoder::PlaneView y{y_bytes, c.pitch}, uv{uv_bytes, c.pitch};
    const std::size_t w = c.width, h = c.height;
    PictureBytes buffer = {1, 2, 3};
    for (const char* into : {"a buffer of another size", "a buffer holding an earlier picture"}) {
        SCOPED_TRACE(into);
        const bool copied = copy_nv12_planes(y, uv, c.width, c.height, buffer);
        ASSERT_EQ(copied, c.copies);
        if (!copied) return;
        ASSERT_EQ(buffer.size(), w * h + w * (h / 2));
        for (std::size_t r = 0; r < h; ++r) {
            ASSERT_TRUE(std::equal(buffer.begin() + r * w, buffer.begin() + (r + 1) * w, y_bytes.begin() + r * c.pitch))
                << "Y row " << r;
        }
        for (std::size_t r = 0; r < h / 2; ++r) {
            const auto row = buffer.begin() + w * h + r * w;
            ASSERT_TRUE(std::equal(row, row + w, uv_bytes.begin() + r * c.pitch)) << "UV row " << r;
        }
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kPadding), 0);
        std::fill(buffer.begin(), buffer.end(), kPadding);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyPlanes, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CopyPlanes, AHdPictureIs3110400BytesAndReservedOnce) {
    const auto y_bytes = plane(2048, 1152, 1920, 1), uv_bytes = plane(2048, 576, 1920, 2);
    PictureBytes buffer;
    ASSERT_TRUE(copy_nv12_planes({y_bytes, 2048}, {uv_bytes, 2048}, 1920, 1080, buffer));
    EXPECT_EQ(buffer.size(), 3'110'400u);
    EXPECT_EQ(buffer.capacity(), 3'110'400u);
    // Row 1 starts 2048 bytes into the plane: the 128 bytes between are skipped.
    EXPECT_EQ(buffer[1920], y_bytes[2048]);
    EXPECT_EQ(buffer[1919], y_bytes[1919]);
    // A second copy into the same buffer reuses its memory.
    const auto* data = buffer.data();
    ASSERT_TRUE(copy_nv12_planes({y_bytes, 2048}, {uv_bytes, 2048}, 1920, 1080, buffer));
    EXPECT_EQ(buffer.data(), data);
}

PictureBytes with_capacity(std::size_t capacity) {
    PictureBytes bytes;
    bytes.reserve(capacity);
    return bytes;
}

TEST(PayloadPool, KeepsAtMostFourSparesWithCapacityAndHandsOutTheLast) {
    PayloadPool pool;
    EXPECT_EQ(pool.take().capacity(), 0u);
    std::vector<const std::uint8_t*> given;
    for (std::size_t i = 0; i < 5; ++i) {
        PictureBytes bytes = with_capacity(100 + i);
        given.push_back(bytes.data());
        pool.give_back(std::move(bytes));
        EXPECT_EQ(pool.spare_count(), std::min<std::size_t>(i + 1, 4));
    }
    pool.give_back(PictureBytes());  // never kept, whatever the room
    EXPECT_EQ(pool.spare_count(), 4u);
    // Last in, first out; the fifth was freed.
    for (int i = 3; i >= 0; --i) EXPECT_EQ(pool.take().data(), given[static_cast<std::size_t>(i)]);
    EXPECT_EQ(pool.spare_count(), 0u);
    pool.give_back(PictureBytes());
    EXPECT_EQ(pool.spare_count(), 0u);
    // An emptied buffer keeps its capacity, so it is kept.
    PictureBytes used = with_capacity(10);
    used.clear();
    pool.give_back(std::move(used));
    EXPECT_EQ(pool.spare_count(), 1u);
}

// A pool sized for more spares (a camera decoder's, for every buffer its
// picture output can have out at once) keeps them; asked for fewer than four,
// it still keeps four.
TEST(PayloadPool, KeepsAsManySparesAsItIsSizedFor) {
    for (const auto& [asked, kept] : {std::pair<std::size_t, std::size_t>{17, 17}, {2, 4}, {0, 4}}) {
        PayloadPool pool(asked);
        for (std::size_t i = 0; i < 20; ++i) pool.give_back(with_capacity(8));
        EXPECT_EQ(pool.spare_count(), kept) << asked;
    }
}

}  // namespace
}  // namespace corvantine::plugin
