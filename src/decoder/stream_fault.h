#pragma once
// The kinds of stream the decoder refuses, each with the short text that names it.

#include <cstdint>
#include <string_view>

namespace corvantine::decoder {

enum class StreamFaultKind : std::uint8_t {
    size,
    bit_depth,
    chroma,
    full_range,
    colour,
    profile,
    tools,
    order,
};

// The coding tools the venue's cameras never use; carried by the tools kind.
enum class StreamTool : std::uint8_t {
    scaling_lists,
    pcm,
    long_term_reference_pictures,
    tiles,
    lossless_coding_units,
    dependent_slice_segments,
    // Pictures shown in another order than decoded: the decoder shows them as decoded.
    reordering,
};

struct StreamFault {
    StreamFaultKind kind = StreamFaultKind::size;
    StreamTool tool = StreamTool::scaling_lists;  // meaningful only for the tools kind

    static constexpr StreamFault of(StreamFaultKind k) { return {k, StreamTool::scaling_lists}; }
    static constexpr StreamFault tools(StreamTool t) { return {StreamFaultKind::tools, t}; }

    // "size", "bit-depth", ... or, for the tools kind, the tool's name.
    std::string_view text() const;

    friend bool operator==(const StreamFault& a, const StreamFault& b) {
        return a.kind == b.kind && (a.kind != StreamFaultKind::tools || a.tool == b.tool);
    }
};

std::string_view tool_name(StreamTool tool);

}  // namespace corvantine::decoder
