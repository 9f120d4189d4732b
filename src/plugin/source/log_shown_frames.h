#pragma once
// What the picture output reported about the handed pictures: their timing
// lines, shown or dropped, and the buffers it has finished with.

#include <cstdint>
#include <optional>
#include <vector>

#include "plugin/decode/d3d11/payload_pool.h"
#include "plugin/decode/d3d11/picture_buffer.h"
#include "plugin/handoff/output_record.h"
#include "plugin/source/handed_frame.h"
#include "plugin/source/timing_log.h"

namespace corvantine::plugin {

// Takes every report in order (a report of no handed picture is ignored) and
// every spare buffer, which goes to the pool, or is freed when the watch has no
// decoder (pool null). Both lists are left empty. Returns the shown time of the
// last shown report, if any.
std::optional<std::uint64_t> log_shown_frames(HandedFrames& handed, std::optional<TimingLog>& log,
                                              std::vector<OutputRecord>& records,
                                              std::vector<PictureBuffer>& spares, PayloadPool* pool);

}  // namespace corvantine::plugin
