#pragma once
// How many of a watch's video frames went where, each loss under the rule that
// made it. Plain counts, raised where each rule acts; the watch logs them once
// at its end, at debug level, so that a lost picture can be traced to its rule.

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
    std::uint64_t restart = 0;           // dropped at a new stream configuration or a blank
    std::uint64_t watch_end = 0;         // still waiting when the watch ended
    std::uint64_t unreported = 0;        // handed, but the output kept no report of them
    std::uint64_t gate_refused = 0;      // video frames the sequence gate refused
    std::uint64_t no_decoder = 0;        // video frames that came without an open decoder
    std::uint64_t decoder_refused = 0;   // video frames the decoder failed on
};

// "handed 10, shown 9, late head 1, ..." in the order of the fields.
std::string describe_drop_counts(const DropCounts& counts);

}  // namespace corvantine::plugin
