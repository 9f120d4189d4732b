#include "plugin/socket/message_progress.h"

namespace corvantine::plugin {

bool MessageProgress::keeps_up(std::uint64_t bytes, std::uint64_t now_us) {
    if (bytes == 0) {
        since_us_.reset();
        return true;
    }
    // The bytes that began the message count towards its first window.
    if (!since_us_) {
        since_us_ = now_us;
        base_ = 0;
        return true;
    }
    if (now_us - *since_us_ < kProgressWindowUs) return true;
    // A control frame handed out from between fragments takes its bytes along.
    const std::uint64_t gained = bytes > base_ ? bytes - base_ : 0;
    if (gained < kProgressLeastBytes) return false;
    since_us_ = now_us;
    base_ = bytes;
    return true;
}

}  // namespace corvantine::plugin
