/*
 * Tests reading the two-byte HEVC NAL unit header, and the functions that classify a unit by type
 * and layer. It runs them first on hand-made bytes, then on every slice of every fixture, checked
 * against the header fields ffmpeg traced.
 */
#include "decoder/hevc/nal_unit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "decoder/fixtures.h"

namespace corvantine::decoder {
namespace {

DecodeResult<NalHeader> header_of(std::vector<std::uint8_t> bytes) {
    BitReader r(bytes);
    return read_nal_header(r);
}

TEST(NalHeader, ReadsTheTwoBytes) {
    auto vps = header_of({0x40, 0x01});
    ASSERT_TRUE(vps);
    EXPECT_EQ(vps->nal_unit_type, 32);
    EXPECT_EQ(vps->nuh_layer_id, 0u);
    EXPECT_EQ(vps->TemporalId, 0u);

    // CRA, layer 33, nuh_temporal_id_plus1 7; the forbidden bit is not examined.
    auto odd = header_of({0x80 | (21 << 1) | 1, (1 << 3) | 7});
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->nal_unit_type, 21);
    EXPECT_EQ(odd->nuh_layer_id, 33u);
    EXPECT_EQ(odd->TemporalId, 6u);
}

TEST(NalHeader, RefusesBrokenHeaders) {
    // A zero nuh_temporal_id_plus1, a single byte and no bytes at all are each refused with the
    // same message.
    for (const auto& bytes : {std::vector<std::uint8_t>{0x40, 0x00}, std::vector<std::uint8_t>{0x40},
                              std::vector<std::uint8_t>{}}) {
        auto header = header_of(bytes);
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error(), DecodeError::message("a NAL unit header could not be read"));
    }
}

TEST(NalClass, DecidedOnTypeAndLayer) {
    struct Case {
        std::uint8_t type;
        std::uint32_t layer;
        NalClass expected;
    };
    // The table encodes this rule for layer 0: types 0–9 and 16–21 are slices, 10–15 and 22–31 are
    // refused, 33 and 34 are parameter sets, and 36 and 37 are end markers. Types 32, 35 and 38–63
    // are ignored. On any other layer every type is ignored, even one that is refused on layer 0.
    const Case cases[] = {
        {0, 0, NalClass::slice_segment},  {9, 0, NalClass::slice_segment},  {10, 0, NalClass::refused},
        {12, 0, NalClass::refused},       {15, 0, NalClass::refused},       {16, 0, NalClass::slice_segment},
        {19, 0, NalClass::slice_segment}, {21, 0, NalClass::slice_segment}, {22, 0, NalClass::refused},
        {31, 0, NalClass::refused},       {32, 0, NalClass::ignored},       {33, 0, NalClass::parameter_set},
        {34, 0, NalClass::parameter_set}, {35, 0, NalClass::ignored},       {36, 0, NalClass::end_marker},
        {37, 0, NalClass::end_marker},    {38, 0, NalClass::ignored},       {39, 0, NalClass::ignored},
        {63, 0, NalClass::ignored},       {40, 1, NalClass::ignored},       {12, 1, NalClass::ignored},
        {1, 5, NalClass::ignored},        {33, 1, NalClass::ignored},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_nal_unit({c.type, c.layer, 0}), c.expected)
            << "type " << int(c.type) << " layer " << c.layer;
    }
}

TEST(NalClass, PictureKinds) {
    for (std::uint8_t t = 0; t < 32; ++t) {
        EXPECT_EQ(is_irap(t), t >= 16 && t <= 23) << int(t);
        EXPECT_EQ(is_rasl(t), t == 8 || t == 9) << int(t);
        EXPECT_EQ(is_idr(t), t == 19 || t == 20) << int(t);
        EXPECT_EQ(is_bla(t), t >= 16 && t <= 18) << int(t);
    }
    EXPECT_TRUE(is_sub_layer_non_reference(nal_type::TRAIL_N));
    EXPECT_FALSE(is_sub_layer_non_reference(nal_type::TRAIL_R));
    // Reserved type 14 also counts as a sub-layer non-reference type.
    EXPECT_TRUE(is_sub_layer_non_reference(14));
    EXPECT_FALSE(is_sub_layer_non_reference(nal_type::BLA_W_LP));
}

// The slice units of x265's streams, headers as ffmpeg's trace_headers read them.
TEST(NalHeader, SlicesOfEncodedStreams) {
    std::size_t slices = 0, upper_layers = 0;
    for (const auto& name : test_support::fixture_names()) {
        const auto fixture = test_support::load_fixture(name);
        for (const auto& slice : fixture.slices) {
            // The map keeps the first value of a repeated name, and operator[] yields 0 for a name
            // the trace lacks.
            std::map<std::string, std::int64_t> traced(slice.elements.begin(), slice.elements.end());
            BitReader reader(slice.bytes(fixture.hevc));
            auto header = read_nal_header(reader);
            ASSERT_TRUE(header) << name;
            EXPECT_EQ(header->nal_unit_type, traced["nal_unit_type"]) << name;
            EXPECT_EQ(header->nuh_layer_id, traced["nuh_layer_id"]) << name;
            EXPECT_EQ(header->TemporalId + 1, traced["nuh_temporal_id_plus1"]) << name;
            EXPECT_EQ(classify_nal_unit(*header), NalClass::slice_segment) << name;
            ++slices;
            upper_layers += header->TemporalId > 0;
        }
    }
    EXPECT_GT(slices, 0u);
    // upper_layers counts slices, so at least one slice above TemporalId 0 must be read for this
    // to pass.
    EXPECT_GT(upper_layers, 0u) << "no fixture has pictures above TemporalId 0";
}

}  // namespace
}  // namespace corvantine::decoder
