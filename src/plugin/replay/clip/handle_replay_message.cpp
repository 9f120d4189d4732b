#include "plugin/replay/clip/clip_holder.h"

#include <obs-module.h>

#include <cstdio>

#include "plugin/lib/log.h"
#include "protocol/wire/replay_message.h"
#include "protocol/wire/wire_error.h"

namespace corvantine::plugin {

namespace {

using protocol::ReplayMessage;

std::string decimal(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string seconds(std::uint64_t us) { return decimal(static_cast<double>(us) / 1'000'000.0, 3); }

std::string clip_line(const ReplayMessage::ClipStart& start) {
    std::string line = "task " + std::to_string(start.task_id) + ": clip from " + seconds(start.start_us) +
                       " s to " + seconds(start.end_us) + " s";
    if (start.speed_percent < 100) line += " at " + std::to_string(start.speed_percent) + "% speed";
    return line;
}

ClipStep start_clip(ClipHolder& holder, const ReplayMessage::ClipStart& start) {
    if (holder.clip) {
        log_task_status(holder, "replaced");
        drop_clip(holder);
    }
    log_to_obs(LOG_INFO, holder.name + ": " + clip_line(start));
    ReplayClip clip;
    clip.task_id = start.task_id;
    clip.start_us = start.start_us;
    clip.end_us = start.end_us;
    clip.speed = start.speed_percent;
    holder.clip = std::move(clip);
    if (start.start_us > start.end_us) return clip_error("it ends before it starts");
    return std::nullopt;
}

ClipStep take_stream_config(ClipHolder& holder, const protocol::StreamConfig& config) {
    ReplayClip& clip = *holder.clip;
    if (clip.phase != ClipPhase::awaiting_stream_config) return clip_error("a second stream config");
    holder.decoder.reset();
    // One decoded picture waits in the clip at a time; the output holds read-back copies.
    auto opened = open_camera_decoder(config, 1);
    if (!opened) return clip_error(std::move(opened.error()));
    holder.decoder.emplace(std::move(*opened));
    clip.phase = ClipPhase::awaiting_first_picture;
    return std::nullopt;
}

void play_clip(ClipHolder& holder, std::uint64_t now_us) {
    ReplayClip& clip = *holder.clip;
    clip.phase = ClipPhase::playing;
    clip.play_start_us = now_us;
    if (clip.start_us == clip.end_us) {
        // One picture, already on screen: only its hold is left.
        clip.hold_started = true;
        clip.hold_end_us = now_us + clip.scaled(clip.first_duration_us);
    }
    log_task_status(holder, "playing");
}

// Decodes a frame up to the clip's first time: that one is shown, the ones
// before it only build the decoder's references.
ClipStep decode_lead_in(ClipHolder& holder, const protocol::MediaFrame& frame) {
    ReplayClip& clip = *holder.clip;
    if (!holder.decoder) return clip_error("no decoder");
    auto decoded = decode_sample(*holder.decoder, frame.payload);
    if (!decoded) return clip_error(std::move(decoded.error()));
    if (frame.capture_us < clip.start_us) return std::nullopt;
    if (!*decoded) return clip_error("the first picture did not decode");
    if (!show_picture_now(holder.output, std::move(**decoded))) return clip_error("the first picture did not reach OBS");
    clip.first_duration_us = frame.duration_us;
    clip.phase = ClipPhase::ready;
    if (auto sent = send_hub_message(holder.hub, protocol::HubRequest::ClipReady{clip.task_id}); !sent) {
        return ClipFault{true, std::move(sent.error())};
    }
    log_task_status(holder, "ready");
    return std::nullopt;
}

}  // namespace

ClipStep add_clip_frame(ClipHolder& holder, const protocol::MediaFrame& frame) {
    ReplayClip& clip = *holder.clip;
    if (clip.phase == ClipPhase::awaiting_stream_config) return clip_error("a frame came before the stream config");
    if (frame.sequence != clip.next_index) {
        return clip_error("frame " + std::to_string(frame.sequence) + " came where " +
                          std::to_string(clip.next_index) + " belongs");
    }
    if (frame.sequence == 0 && !frame.key_frame) return clip_error("the first frame is not a keyframe");
    if (frame.sequence > 0 && frame.capture_us <= clip.previous_us) return clip_error("a frame came out of time order");
    if (frame.capture_us > clip.end_us) return clip_error("a frame came after the last");
    if (clip.total_bytes + frame.payload.size() > kClipPayloadLimit) return clip_error("the clip is over 48 MB");
    if (clip.next_index >= kClipFrameLimit) {
        return clip_error("the clip has over " + std::to_string(kClipFrameLimit) + " frames");
    }
    clip.next_index = frame.sequence + 1;
    clip.previous_us = frame.capture_us;
    clip.total_bytes += frame.payload.size();

    if (clip.phase == ClipPhase::awaiting_first_picture) {
        if (frame.capture_us > clip.start_us) return clip_error("no frame at the first time to show");
        if (auto step = decode_lead_in(holder, frame)) return step;
    } else {
        clip.ring.push_back({protocol::Bytes(frame.payload.begin(), frame.payload.end()), frame.capture_us,
                             frame.duration_us});
    }
    if (frame.capture_us == clip.end_us) {
        log_task_status(holder, "all " + std::to_string(clip.next_index) + " frames in, " +
                                    decimal(static_cast<double>(clip.total_bytes) / 1'000'000.0, 1) + " MB");
    }
    return std::nullopt;
}

std::optional<std::string> handle_replay_message(ClipHolder& holder, protocol::ByteView bytes, std::uint64_t now_us) {
    auto decoded = ReplayMessage::decode(bytes);
    if (!decoded) {
        holder.faults.log(LOG_ERROR,
                          holder.name + ": a message from Tessary did not read: " +
                              std::string(protocol::wire_error_text(decoded.error())),
                          now_us);
        return std::nullopt;
    }
    const ReplayMessage& message = *decoded;
    ClipStep step;
    if (const auto* start = message.get_if<ReplayMessage::ClipStart>()) {
        step = start_clip(holder, *start);
    } else if (const auto* camera = message.get_if<ReplayMessage::Camera>()) {
        if (!holder.clip) return std::nullopt;
        if (const auto* config = camera->message.get_if<protocol::StreamConfig>()) {
            if (config->epoch == holder.clip->task_id) step = take_stream_config(holder, *config);
        } else if (const auto* frame = camera->message.get_if<protocol::MediaFrame>()) {
            if (frame->track == protocol::Track::Video && frame->epoch == holder.clip->task_id) {
                step = add_clip_frame(holder, *frame);
            }
        }
    } else if (const auto* play = message.get_if<ReplayMessage::Play>()) {
        if (holder.clip && holder.clip->task_id == play->task_id && holder.clip->phase == ClipPhase::ready) {
            play_clip(holder, now_us);
        }
    } else if (const auto* end = message.get_if<ReplayMessage::End>()) {
        if (holder.clip && holder.clip->task_id == end->task_id) {
            log_task_status(holder, "ended");
            drop_clip(holder);
        }
    }
    return finish_clip_outcome(holder, std::move(step));
}

}  // namespace corvantine::plugin
