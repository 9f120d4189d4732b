#include "decoder/stream_fault.h"

namespace corvantine::decoder {

std::string_view tool_name(StreamTool tool) {
    switch (tool) {
    case StreamTool::scaling_lists: return "scaling lists";
    case StreamTool::pcm: return "PCM";
    case StreamTool::long_term_reference_pictures: return "long-term reference pictures";
    case StreamTool::tiles: return "tiles";
    case StreamTool::lossless_coding_units: return "lossless coding units";
    case StreamTool::dependent_slice_segments: return "dependent slice segments";
    case StreamTool::reordering: return "reordering";
    }
    return "unknown tool";
}

std::string_view StreamFault::text() const {
    switch (kind) {
    case StreamFaultKind::size: return "size";
    case StreamFaultKind::bit_depth: return "bit-depth";
    case StreamFaultKind::chroma: return "chroma";
    case StreamFaultKind::full_range: return "full-range";
    case StreamFaultKind::colour: return "colour";
    case StreamFaultKind::profile: return "profile";
    case StreamFaultKind::tools: return tool_name(tool);
    case StreamFaultKind::order: return "order";
    }
    return "unknown";
}

}  // namespace corvantine::decoder
