#include "decoder/hevc/bit_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/bit_writer.h"

namespace corvantine::decoder {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every RBSP bit the reader delivers, as a string of '0' and '1'.
std::string all_bits(const Bytes& data) {
    BitReader r(data);
    std::string out;
    while (auto bit = r.read_bits("bit", 1)) out += *bit ? '1' : '0';
    return out;
}

std::string bits_of(const Bytes& bytes) {
    std::string out;
    for (auto b : bytes)
        for (int i = 7; i >= 0; --i) out += ((b >> i) & 1) ? '1' : '0';
    return out;
}

TEST(BitReader, DropsEmulationPreventionBytes) {
    struct Case {
        Bytes in;
        Bytes rbsp;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x00, 0x00, 0x01}},
        // The byte after a dropped 0x03 is taken even when it is 0x03 itself.
        {{0x00, 0x00, 0x03, 0x03, 0x00}, {0x00, 0x00, 0x03, 0x00}},
        // 0x03 after a single zero, or after a non-zero byte, is data.
        {{0x00, 0x03, 0x00, 0x03}, {0x00, 0x03, 0x00, 0x03}},
        {{0x00, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x02}},
        {{0x00, 0x00, 0x04, 0x00, 0x00, 0x03, 0x05}, {0x00, 0x00, 0x04, 0x00, 0x00, 0x05}},
    };
    for (const auto& c : cases) EXPECT_EQ(all_bits(c.in), bits_of(c.rbsp)) << bits_of(c.in);
}

TEST(BitReader, UnitEndingInEmulationPreventionFailsAfterTheZeros) {
    const Bytes data{0x00, 0x00, 0x03};
    BitReader r(data);
    ASSERT_EQ(r.read_bits("a", 16), 0u);
    EXPECT_FALSE(r.read_bits("b", 1));
}

TEST(BitReader, CountsRbspBitsOnly) {
    const Bytes data{0x00, 0x00, 0x03, 0x01, 0xFF};
    BitReader r(data);
    ASSERT_TRUE(r.skip_bits(24));
    EXPECT_EQ(r.bits_consumed(), 24u);
    ASSERT_EQ(r.read_bits("x", 5), 0x1Fu);
    EXPECT_EQ(r.bits_consumed(), 29u);
    EXPECT_FALSE(r.skip_bits(4));
}

TEST(BitReader, FixedWidthReads) {
    const Bytes data{0xA5, 0x12, 0x34, 0x56, 0x78, 0x9A};
    BitReader r(data);
    EXPECT_EQ(r.read_bits("none", 0), 0u);
    EXPECT_EQ(r.bits_consumed(), 0u);
    EXPECT_EQ(r.read_bits("nibble", 4), 0xAu);
    EXPECT_EQ(r.read_bits("word", 32), 0x51234567u);
    EXPECT_EQ(r.read_bits("rest", 12), 0x89Au);
    EXPECT_FALSE(r.read_bits("past", 1));
    BitReader wide(data);
    EXPECT_FALSE(wide.read_bits("too wide", 33));
}

TEST(BitReader, ExpGolomb) {
    struct Case {
        std::string bits;
        std::optional<std::uint32_t> ue;
        std::optional<std::int32_t> se;
    };
    const Case cases[] = {
        {"1", 0, 0},
        {"010", 1, 1},
        {"011", 2, -1},
        {"00100", 3, 2},
        {"00101", 4, -2},
        {std::string(31, '0') + "1" + std::string(31, '1'), 4294967294u, -2147483647},
        {std::string(31, '0') + "1" + std::string(30, '1') + "0", 4294967293u, 2147483647},
        {std::string(32, '0') + "1", std::nullopt, std::nullopt},
        {"00000001", std::nullopt, std::nullopt},  // the suffix is cut off
    };
    for (const auto& c : cases) {
        // Success cases are padded with ones, which a longer code could not use;
        // failure cases end exactly on a byte.
        test_support::BitWriter w;
        for (char b : c.bits) w.u(1, b == '1');
        const unsigned pad = static_cast<unsigned>((8 - c.bits.size() % 8) % 8);
        w.u(pad, (1u << pad) - 1);
        const Bytes data = w.bytes();
        BitReader ue_reader(data);
        EXPECT_EQ(ue_reader.read_ue("ue"), c.ue) << c.bits;
        BitReader se_reader(data);
        EXPECT_EQ(se_reader.read_se("se"), c.se) << c.bits;
    }
}

TEST(BitReader, BoundedReadsAndTrace) {
    test_support::BitWriter w;
    w.ue(7);
    w.ue(8);
    w.se(-5);
    w.u(3, 5);
    const Bytes data = w.bytes();
    SyntaxTrace trace;
    BitReader r(data, &trace);
    EXPECT_EQ(r.read_ue_max("a", 7), 7u);
    EXPECT_FALSE(r.read_ue_max("b", 7));
    EXPECT_FALSE(r.read_se_range("c", -4, 4));
    ASSERT_TRUE(r.skip_bits(1));
    EXPECT_EQ(r.read_bits("d", 2), 1u);
    ASSERT_EQ(trace.entries.size(), 4u);
    // A bounded read is traced before it compares; skips are never traced.
    EXPECT_STREQ(trace.entries[1].name, "b");
    EXPECT_EQ(trace.entries[1].value, 8);
    EXPECT_EQ(trace.entries[2].value, -5);
    EXPECT_STREQ(trace.entries[3].name, "d");
}

}  // namespace
}  // namespace corvantine::decoder
