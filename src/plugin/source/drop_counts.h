#pragma once
// How many of a watch's video frames went where, each loss under the rule that
// made it. Every video frame received ends in exactly one count but `handed`,
// which the output's counts (shown, before the pick, the handed ones at a
// restart, a blank or the end, unreported) split again. Plain counts, raised
// where each rule acts; the watch logs them once at its end, at debug level, so
// that a lost picture can be traced to its rule.

#include <cstdint>
#include <string>

namespace corvantine::plugin {

struct DropCounts {
    std::uint64_t handed = 0;            // pictures the picture output took
    std::uint64_t shown = 0;             // of those, given to OBS by a tick
    std::uint64_t late_head = 0;         // the frame queue's head overtaken by a due successor
    std::uint64_t smallest_gap = 0;      // thinned from the middle of the frame queue
    std::uint64_t before_pick = 0;       // dropped by a tick that picked a later picture
    std::uint64_t handoff_full = 0;      // refused by a full hand-off
    std::uint64_t read_back_failed = 0;  // could not be read back from the graphics adapter
    std::uint64_t restart_queued = 0;    // in the frame queue at a new stream configuration
    std::uint64_t restart_handed = 0;    // in the picture output at a new stream configuration
    std::uint64_t blanked = 0;           // in the picture output when a stalled stream blanked the source
    std::uint64_t end_queued = 0;        // in the frame queue when the watch ended
    std::uint64_t end_handed = 0;        // in the picture output when the watch ended
    std::uint64_t unreported = 0;        // handed, but the output kept no report of them
    std::uint64_t gate_refused = 0;      // video frames the sequence gate refused
    std::uint64_t no_decoder = 0;        // video frames that came without an open decoder
    std::uint64_t decoder_refused = 0;   // video frames the decoder failed on
    std::uint64_t no_picture_yet = 0;    // decoded, the decoder keeping the picture to reorder it
};

// "handed 10, shown 9, late head 1, ..." in the order of the fields.
std::string describe_drop_counts(const DropCounts& counts);

}  // namespace corvantine::plugin
