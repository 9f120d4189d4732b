#pragma once
// How long a peer may take over a message it has begun: a bound on progress,
// not on the whole message's time, since an 8 MiB message needs 67 s at
// 1 Mbit/s. A begun message must, in every window of 2 s from its first bytes
// on, gain 16 KiB or end. That is 8 KiB/s (65.5 kbit/s): a link at 1 Mbit/s
// brings 250 KB a window, and TCP's bursts and a lost segment's resend pause
// it for well under a window, while a peer that trickles a byte now and then
// to keep the connection alive never meets it.
//
// Only bytes the reader has taken in count, and a window is judged only right
// after a receive that took in all there was or at least its room (64 KiB): a
// reader busy elsewhere finds the bytes that came meanwhile waiting, so its own
// delays never count against the peer. Control frames between the fragments
// of a message are no progress of it, and handing one out judges the message.

#include <cstdint>
#include <optional>

namespace corvantine::plugin {

inline constexpr std::uint64_t kProgressWindowUs = 2'000'000;
inline constexpr std::uint64_t kProgressLeastBytes = 16 * 1024;

class MessageProgress {
public:
    // Judged after the socket was drained with a message begun and not whole:
    // `bytes` are the message's bytes taken in so far (0 when none is begun).
    // False when a whole window passed in which it gained too little.
    bool keeps_up(std::uint64_t bytes, std::uint64_t now_us);
    // A whole message was handed out: the next one starts its own windows.
    void ended() { since_us_.reset(); }

private:
    std::optional<std::uint64_t> since_us_;  // the current window's start
    std::uint64_t base_ = 0;                 // the message's bytes then
};

}  // namespace corvantine::plugin
