#include "decoder/hevc/sets/sps.h"

namespace corvantine::decoder {
namespace {

// The largest texture side Direct3D 11 allows.
constexpr std::uint32_t max_side = 16384;

}  // namespace

std::optional<StreamFault> check_sps(const Sps& sps, bool any_size) {
    // An empty visible picture is no picture to show.
    const bool size_ok = sps.window_at_top_left && sps.visible_width > 0 && sps.visible_height > 0 &&
                         sps.pic_width_in_luma_samples <= max_side &&
                         sps.pic_height_in_luma_samples <= max_side &&
                         (any_size || (sps.visible_width == 1920 && sps.visible_height == 1080));
    if (!size_ok) return StreamFault::of(StreamFaultKind::size);
    if (sps.bit_depth_luma_minus8 != 0 || sps.bit_depth_chroma_minus8 != 0)
        return StreamFault::of(StreamFaultKind::bit_depth);
    if (sps.chroma_format_idc != 1) return StreamFault::of(StreamFaultKind::chroma);
    if (sps.video_full_range_flag) return StreamFault::of(StreamFaultKind::full_range);
    if (!sps.colour_is_bt709) return StreamFault::of(StreamFaultKind::colour);
    if (sps.general_profile_idc != 1 && !sps.general_profile_compatibility_flag_1)
        return StreamFault::of(StreamFaultKind::profile);
    if (sps.scaling_list_enabled_flag) return StreamFault::tools(StreamTool::scaling_lists);
    if (sps.pcm_enabled_flag) return StreamFault::tools(StreamTool::pcm);
    if (sps.uses_long_term_pictures()) return StreamFault::tools(StreamTool::long_term_reference_pictures);
    return std::nullopt;
}

}  // namespace corvantine::decoder
