#include <algorithm>

#include "plugin/replay/clip/clip_holder.h"

namespace corvantine::plugin {

namespace {

// Pictures are queued from this long before they are due.
constexpr std::uint64_t kQueueAheadUs = 40'000;
// A full output is tried again after this long.
constexpr std::uint64_t kRetryUs = 2'000;
// How early to start looking whether a tick showed the last picture, and how often.
constexpr std::uint64_t kLookAheadUs = 3'000;
constexpr std::uint64_t kLookEveryUs = 2'000;

std::uint64_t minus_or_zero(std::uint64_t value, std::uint64_t less) { return value > less ? value - less : 0; }

std::uint64_t queue_time(const ReplayClip& clip) {
    return std::max(clip.not_before_us, minus_or_zero(clip.due_of(clip.pending->capture_us), kQueueAheadUs));
}

// Waits for the tick that shows the last picture; the hold runs from that tick.
std::optional<std::string> watch_for_last_picture(ClipHolder& holder, std::uint64_t now_us) {
    ReplayClip& clip = *holder.clip;
    const auto held = held_picture_report(holder.output);
    if (held && holder.last_picture && held->record_id == *holder.last_picture) {
        clip.hold_started = true;
        clip.hold_end_us = held->tick_us + clip.hold_us;
    } else if (now_us >= clip.next_look_us) {
        clip.next_look_us = now_us + kLookEveryUs;
    }
    return std::nullopt;
}

std::optional<std::string> end_hold(ClipHolder& holder, std::uint64_t now_us) {
    ReplayClip& clip = *holder.clip;
    if (now_us < clip.hold_end_us) return std::nullopt;
    clip.phase = ClipPhase::done;
    if (auto sent = send_hub_message(holder.hub, protocol::HubRequest::ClipDone{clip.task_id}); !sent) {
        return std::move(sent.error());
    }
    log_task_status(holder, "done");
    return std::nullopt;
}

ClipStep queue_pending(ClipHolder& holder, std::uint64_t now_us) {
    ReplayClip& clip = *holder.clip;
    if (now_us < queue_time(clip)) return std::nullopt;
    const std::uint64_t t = clip.pending->capture_us;
    const std::uint64_t due = clip.due_of(t);
    const bool last = t == clip.end_us;
    switch (queue_clip_picture(holder, clip.pending->picture, due, last)) {
        case ClipQueueing::queued:
            if (last) {
                clip.hold_us = clip.scaled(clip.pending->duration_us);
                clip.last_queued = true;
                clip.next_look_us = minus_or_zero(due, kLookAheadUs);
            }
            clip.pending.reset();
            break;
        case ClipQueueing::full:
            clip.not_before_us = now_us + kRetryUs;
            break;
        case ClipQueueing::dropped:
            clip.pending.reset();
            if (last) return clip_error("the last picture did not reach OBS");
            break;
    }
    return std::nullopt;
}

ClipStep decode_next(ClipHolder& holder) {
    ReplayClip& clip = *holder.clip;
    ClipFrame frame = std::move(clip.ring.front());
    clip.ring.pop_front();
    if (!holder.decoder) return clip_error("no decoder");
    auto decoded = decode_sample(*holder.decoder, frame.payload);
    if (!decoded) return clip_error(std::move(decoded.error()));
    if (!*decoded) return clip_error("a picture did not decode");
    // Read back now, so that the picture holds no slot of the decoder while it waits.
    read_picture_nv12(**decoded);
    clip.pending.emplace(PendingClipPicture{std::move(**decoded), frame.capture_us, frame.duration_us});
    return std::nullopt;
}

}  // namespace

ClipQueueing queue_clip_picture(ClipHolder& holder, PooledPicture& picture, std::uint64_t due_us, bool hold) {
    if (waiting_picture_count(holder.output) > 3) return ClipQueueing::full;
    read_picture_nv12(picture);
    auto buffer = picture.take_buffer();
    if (!buffer) return ClipQueueing::dropped;
    const std::uint64_t id = ++holder.records;
    auto refused = queue_decoded_picture(holder.output, id, due_us, hold, std::move(*buffer));
    if (refused) {
        if (holder.decoder) holder.decoder->pool()->give_back(std::move(refused->bytes));
        return ClipQueueing::dropped;
    }
    if (hold) holder.last_picture = id;
    return ClipQueueing::queued;
}

std::optional<std::string> pump_replay_clip(ClipHolder& holder, std::uint64_t now_us) {
    if (!holder.clip) return std::nullopt;
    {
        ReplayClip& clip = *holder.clip;
        if (clip.phase == ClipPhase::playing) {
            if (clip.last_queued && !clip.hold_started) return watch_for_last_picture(holder, now_us);
            if (clip.hold_started) return end_hold(holder, now_us);
            if (clip.pending) {
                if (auto failure = finish_clip_outcome(holder, queue_pending(holder, now_us))) return failure;
                if (!holder.clip) return std::nullopt;
            }
        }
    }
    // The decoder works one picture ahead, also while the clip waits for Play.
    const ReplayClip& clip = *holder.clip;
    if ((clip.phase == ClipPhase::ready || clip.phase == ClipPhase::playing) && !clip.pending && !clip.ring.empty()) {
        return finish_clip_outcome(holder, decode_next(holder));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> clip_wake_time(const ClipHolder& holder, std::uint64_t now_us) {
    if (!holder.clip) return std::nullopt;
    const ReplayClip& clip = *holder.clip;
    const bool playing = clip.phase == ClipPhase::playing;
    if (playing && clip.hold_started) return clip.hold_end_us;
    if (playing && clip.last_queued) return clip.next_look_us;
    if (clip.pending) {
        if (!playing) return std::nullopt;
        return queue_time(clip);
    }
    if ((clip.phase == ClipPhase::ready || playing) && !clip.ring.empty()) return now_us;
    return std::nullopt;
}

}  // namespace corvantine::plugin
