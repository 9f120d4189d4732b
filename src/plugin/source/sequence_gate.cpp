#include "plugin/source/sequence_gate.h"

namespace corvantine::plugin {

bool SequenceGate::admit_video(std::uint32_t epoch, std::uint32_t sequence, bool key_frame) {
    bool continues = false;
    if (have_ && epoch == epoch_) {
        // Unsigned arithmetic: 0 follows 4294967295.
        continues = !waiting_ && sequence == static_cast<std::uint32_t>(sequence_ + 1);
    } else {
        have_ = true;
        epoch_ = epoch;
    }
    sequence_ = sequence;
    if (continues) return true;
    waiting_ = !key_frame;
    return key_frame;
}

}  // namespace corvantine::plugin
