// Masking on every path this CPU runs gives the bytes of the plain definition,
// at every length around the vector widths and every alignment of both ends,
// in place and into another array.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol/ws/ws_mask.h"

namespace corvantine::protocol {
namespace {

constexpr WsMaskKey kKey{0x9D, 0x01, 0xE4, 0x5B};

std::vector<std::uint8_t> plain_mask(const std::uint8_t* from, std::size_t n, const WsMaskKey& key) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = from[i] ^ key[i % 4];
    return out;
}

const char* path_name(WsMaskPath path) {
    switch (path) {
        case WsMaskPath::Scalar:
            return "scalar";
        case WsMaskPath::Sse2:
            return "sse2";
        case WsMaskPath::Avx2:
            return "avx2";
    }
    return "?";
}

std::vector<std::size_t> lengths() {
    std::vector<std::size_t> out;
    for (std::size_t n = 0; n <= 300; ++n) out.push_back(n);
    for (std::size_t n : {511u, 512u, 513u, 543u, 1000u, 4099u, 65543u}) out.push_back(n);
    return out;
}

TEST(WsMask, EveryPathMatchesThePlainDefinition) {
    std::vector<std::uint8_t> source(65543 + 64);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 131 + 17);
    const auto paths = ws_mask_paths();
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[0], WsMaskPath::Scalar);
    for (const WsMaskPath path : paths) {
        for (const std::size_t n : lengths()) {
            for (std::size_t from_at = 0; from_at < 32; from_at += (n > 1000 ? 7 : 1)) {
                const std::size_t to_at = (from_at * 5 + 3) % 32;
                const std::uint8_t* from = source.data() + from_at;
                const auto expected = plain_mask(from, n, kKey);
                // The guard bytes around the output catch a write past either end.
                std::vector<std::uint8_t> to(n + 64, 0xA5);
                ws_mask_copy_on(path, to.data() + to_at, from, n, kKey);
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), to.begin() + to_at))
                    << path_name(path) << " copy of " << n << " bytes from offset " << from_at << " to " << to_at;
                for (std::size_t i = 0; i < to_at; ++i) ASSERT_EQ(to[i], 0xA5) << path_name(path) << " before";
                for (std::size_t i = to_at + n; i < to.size(); ++i) ASSERT_EQ(to[i], 0xA5) << path_name(path) << " after";

                std::vector<std::uint8_t> in_place(source.begin(), source.begin() + from_at + n);
                ws_mask_copy_on(path, in_place.data() + from_at, in_place.data() + from_at, n, kKey);
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), in_place.begin() + from_at))
                    << path_name(path) << " in place, " << n << " bytes at offset " << from_at;
            }
        }
    }
}

// The hub socket unmasks fragments down over the frame headers before them:
// the output starts a few bytes, or more than a vector, before the input.
TEST(WsMask, EveryPathMovesBytesDownOverTheirOwnStart) {
    std::vector<std::uint8_t> source(4099 + 80);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 29 + 5);
    for (const WsMaskPath path : ws_mask_paths()) {
        for (const std::size_t n : {1u, 15u, 16u, 33u, 64u, 127u, 128u, 200u, 511u, 512u, 600u, 4099u}) {
            for (const std::size_t gap : {1u, 2u, 4u, 6u, 10u, 14u, 31u, 33u, 64u, 65u}) {
                for (std::size_t to_at = 0; to_at < 4; ++to_at) {
                    std::vector<std::uint8_t> bytes(source.begin(), source.begin() + to_at + gap + n + 8);
                    const auto expected = plain_mask(source.data() + to_at + gap, n, kKey);
                    ws_mask_copy_on(path, bytes.data() + to_at, bytes.data() + to_at + gap, n, kKey);
                    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + to_at))
                        << path_name(path) << ", " << n << " bytes moved down by " << gap << " to offset " << to_at;
                    ASSERT_TRUE(std::equal(bytes.end() - 8, bytes.end(), source.begin() + to_at + gap + n))
                        << path_name(path) << " wrote past the end";
                }
            }
        }
    }
}

TEST(WsMask, TheDefaultPathMatchesThePlainDefinition) {
    std::vector<std::uint8_t> source(4099);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> out(source.size());
    ws_mask_copy(out.data() + 0, source.data(), source.size(), kKey);
    EXPECT_EQ(out, plain_mask(source.data(), source.size(), kKey));
}

}  // namespace
}  // namespace corvantine::protocol
