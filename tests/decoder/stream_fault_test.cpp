#include <gtest/gtest.h>

#include "decoder/decode_error.h"

namespace corvantine::decoder {
namespace {

// Each fault kind and each fixed message, in both wordings.
TEST(DecodeError, BothWordings) {
    struct Case {
        DecodeError error;
        const char* camera;
        const char* general;
    };
    const Case cases[] = {
        {StreamFault::of(StreamFaultKind::size), "the stream is not one a Corvantine Camera sends (size)",
         "the stream is outside what quarlet reads (size)"},
        {StreamFault::of(StreamFaultKind::bit_depth), "the stream is not one a Corvantine Camera sends (bit-depth)",
         "the stream is outside what quarlet reads (bit-depth)"},
        {StreamFault::of(StreamFaultKind::chroma), "the stream is not one a Corvantine Camera sends (chroma)",
         "the stream is outside what quarlet reads (chroma)"},
        {StreamFault::of(StreamFaultKind::full_range),
         "the stream is not one a Corvantine Camera sends (full-range)",
         "the stream is outside what quarlet reads (full-range)"},
        {StreamFault::of(StreamFaultKind::colour), "the stream is not one a Corvantine Camera sends (colour)",
         "the stream is outside what quarlet reads (colour)"},
        {StreamFault::of(StreamFaultKind::profile), "the stream is not one a Corvantine Camera sends (profile)",
         "the stream is outside what quarlet reads (profile)"},
        {StreamFault::of(StreamFaultKind::order), "the stream is not one a Corvantine Camera sends (order)",
         "the stream is outside what quarlet reads (order)"},
        {StreamFault::tools(StreamTool::scaling_lists),
         "the stream is not one a Corvantine Camera sends (tools: scaling lists)",
         "the stream is outside what quarlet reads (tools: scaling lists)"},
        {StreamFault::tools(StreamTool::pcm), "the stream is not one a Corvantine Camera sends (tools: PCM)",
         "the stream is outside what quarlet reads (tools: PCM)"},
        {StreamFault::tools(StreamTool::long_term_reference_pictures),
         "the stream is not one a Corvantine Camera sends (tools: long-term reference pictures)",
         "the stream is outside what quarlet reads (tools: long-term reference pictures)"},
        {StreamFault::tools(StreamTool::tiles), "the stream is not one a Corvantine Camera sends (tools: tiles)",
         "the stream is outside what quarlet reads (tools: tiles)"},
        {StreamFault::tools(StreamTool::lossless_coding_units),
         "the stream is not one a Corvantine Camera sends (tools: lossless coding units)",
         "the stream is outside what quarlet reads (tools: lossless coding units)"},
        {StreamFault::tools(StreamTool::dependent_slice_segments),
         "the stream is not one a Corvantine Camera sends (tools: dependent slice segments)",
         "the stream is outside what quarlet reads (tools: dependent slice segments)"},
        {DecodeError::message("not an hvcC record"), "not an hvcC record", "not an hvcC record"},
        {DecodeError::message("a NAL unit header could not be read"), "a NAL unit header could not be read",
         "a NAL unit header could not be read"},
        {DecodeError::message("the stream's SPS could not be read"), "the stream's SPS could not be read",
         "the stream's SPS could not be read"},
        {DecodeError::message("the stream's PPS could not be read"), "the stream's PPS could not be read",
         "the stream's PPS could not be read"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_for_camera(c.error), c.camera);
        EXPECT_EQ(c.error.fmt(), c.general);
    }
}

TEST(DecodeError, FaultsCompareByKindAndTool) {
    EXPECT_EQ(DecodeError(StreamFault::tools(StreamTool::pcm)), DecodeError(StreamFault::tools(StreamTool::pcm)));
    EXPECT_FALSE(DecodeError(StreamFault::tools(StreamTool::pcm)) ==
                 DecodeError(StreamFault::tools(StreamTool::tiles)));
    EXPECT_FALSE(DecodeError(StreamFault::of(StreamFaultKind::size)) == DecodeError::message("size"));
    EXPECT_TRUE(DecodeError(StreamFault::of(StreamFaultKind::order)).is_fault());
    EXPECT_FALSE(DecodeError::message("x").is_fault());
}

}  // namespace
}  // namespace corvantine::decoder
