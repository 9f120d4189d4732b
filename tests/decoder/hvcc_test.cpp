/*
 * Tests read_hvcc, which splits an hvcC record into its NAL length size and its parameter set
 * units. record() builds records by hand, so each case can set the length byte, the arrays and the
 * announced array count on their own. Malformed records are made by cutting or altering a valid
 * one. A final test reads the records ffmpeg wrote for each fixture and compares them with the
 * fixture's traced parameter sets.
 */
#include "decoder/hevc/hvcc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "decoder/fixtures.h"

namespace corvantine::decoder {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Array {
    std::uint8_t type;
    std::vector<Bytes> units;
};

// Lays out a record as a 23-byte header, with version 1 at byte 0, the length byte at 21 and the
// announced array count at 22. Each array follows as a type byte, a two-byte big-endian unit
// count, and each unit behind a two-byte big-endian length. announced may differ from
// arrays.size(), which lets a test build a record that claims more arrays than it holds.
Bytes record(std::uint8_t length_byte, const std::vector<Array>& arrays, std::uint8_t announced) {
    Bytes r(23, 0);
    r[0] = 1;
    r[21] = length_byte;
    r[22] = announced;
    for (const auto& a : arrays) {
        r.push_back(static_cast<std::uint8_t>(0x80 | a.type));  // completeness bit set
        r.push_back(static_cast<std::uint8_t>(a.units.size() >> 8));
        r.push_back(static_cast<std::uint8_t>(a.units.size()));
        for (const auto& u : a.units) {
            r.push_back(static_cast<std::uint8_t>(u.size() >> 8));
            r.push_back(static_cast<std::uint8_t>(u.size()));
            r.insert(r.end(), u.begin(), u.end());
        }
    }
    return r;
}

Bytes record(std::uint8_t length_byte, const std::vector<Array>& arrays) {
    return record(length_byte, arrays, static_cast<std::uint8_t>(arrays.size()));
}

// Turns each unit view into an owning vector so that cases compare by value.
std::vector<Bytes> copies(const HvccContents& c) {
    std::vector<Bytes> out;
    for (auto u : c.units) out.emplace_back(u.begin(), u.end());
    return out;
}

const Bytes vps{0x40, 0x01, 0xAA}, sps{0x42, 0x01, 0xBB, 0xCC}, pps{0x44, 0x01, 0xDD}, sei{0x4E, 0x01, 0x05};

TEST(Hvcc, ReadsRecords) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t nal_length_size;
        std::vector<Bytes> units;
    };
    // Expected length sizes are the low two bits of byte 21 plus one: 0xFC|1 gives 2 and 2 gives
    // 3. Units come out in record order, and the array type alone decides what is kept. So a PPS
    // inside an SPS array is kept, an SEI array is skipped, and an empty unit still yields one
    // empty entry.
    const Case cases[] = {
        {"no arrays", record(0xFC | 1, {}), 2, {}},
        {"every length size", record(2, {}), 3, {}},
        {"parameter sets in record order", record(3, {{33, {sps}}, {32, {vps}}, {34, {pps, pps}}}), 4,
         {sps, vps, pps, pps}},
        {"SEI stepped over", record(3, {{32, {vps}}, {39, {sei}}, {33, {sps}}}), 4, {vps, sps}},
        {"empty array and empty unit", record(0, {{34, {}}, {33, {Bytes{}}}}), 1, {Bytes{}}},
        {"class from the array type only", record(3, {{33, {pps}}}), 4, {pps}},
    };
    for (const auto& c : cases) {
        auto contents = read_hvcc(c.bytes);
        ASSERT_TRUE(contents) << c.what;
        EXPECT_EQ(contents->nal_length_size, c.nal_length_size) << c.what;
        EXPECT_EQ(copies(*contents), c.units) << c.what;
    }
    // Bytes after the last announced array are ignored.
    Bytes trailing = record(3, {{33, {sps}}});
    trailing.insert(trailing.end(), {1, 2, 3});
    auto with_trailing = read_hvcc(trailing);
    ASSERT_TRUE(with_trailing);
    EXPECT_EQ(copies(*with_trailing), std::vector<Bytes>{sps});
}

TEST(Hvcc, RefusesMalformedRecords) {
    Bytes short_record = record(3, {});
    short_record.pop_back();
    Bytes version0 = record(3, {});
    version0[0] = 0;
    Bytes cut_unit = record(3, {{33, {sps}}});
    cut_unit.pop_back();
    Bytes cut_length = record(3, {{33, {sps}}});
    // Keeps the header, the three-byte array header and one byte of the two-byte unit length.
    cut_length.resize(23 + 3 + 1);
    Bytes cut_array = record(3, {}, 1);
    // Announces one array but supplies only two of its three header bytes.
    cut_array.insert(cut_array.end(), {0x21, 0x00});
    const std::pair<const char*, Bytes> cases[] = {
        {"22 bytes", short_record},
        {"empty", Bytes{}},
        {"version 0", version0},
        {"more arrays announced than held", record(3, {{33, {sps}}}, 2)},
        {"unit past the end", cut_unit},
        {"length past the end", cut_length},
        {"array header past the end", cut_array},
    };
    for (const auto& [what, bytes] : cases) {
        auto contents = read_hvcc(bytes);
        ASSERT_FALSE(contents) << what;
        EXPECT_EQ(contents.error(), DecodeError::message("not an hvcC record")) << what;
    }
}

// ffmpeg's MP4 muxer writes the record from the stream's own parameter sets.
TEST(Hvcc, ReadsRecordsWrittenByFfmpeg) {
    for (const auto& name : test_support::fixture_names()) {
        const auto fixture = test_support::load_fixture(name);
        auto contents = read_hvcc(fixture.hvcc);
        ASSERT_TRUE(contents) << name;
        EXPECT_EQ(contents->nal_length_size, 4) << name;
        // The muxer groups the units by type, each group in stream order.
        std::vector<Bytes> expected;
        // Builds the expected list as VPS units, then SPS units, then PPS units, each group in the
        // order the trace listed them.
        for (int type : {32, 33, 34})
            for (const auto& unit : fixture.units)
                if (unit.type == type) expected.push_back(unit.bytes);
        // The muxer may keep a unit's trailing_zero_8bits from the byte stream.
        auto units = copies(*contents);
        for (auto& unit : units)
            while (!unit.empty() && unit.back() == 0) unit.pop_back();
        EXPECT_EQ(units, expected) << name;
    }
}

}  // namespace
}  // namespace corvantine::decoder
