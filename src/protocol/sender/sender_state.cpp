#include "protocol/sender/sender_state.h"

#include <algorithm>
#include <limits>

#include "protocol/sender/next_epoch.h"

namespace corvantine::protocol {

namespace {

constexpr std::uint64_t kQueueLimitUs = 250'000;
constexpr std::uint64_t kCrowdedUs = 100'000;
constexpr std::uint64_t kCalmUs = 34'000;
constexpr std::uint64_t kDecreaseSpacingUs = 500'000;
constexpr std::uint64_t kIncreaseSpacingUs = 1'000'000;
constexpr std::uint64_t kSecondUs = 1'000'000;

std::uint64_t time_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

MediaEntry media_entry(std::uint32_t epoch, std::uint8_t track, bool key, std::uint32_t sequence,
                       std::uint64_t capture_us, std::uint64_t queued_us, std::uint32_t duration_us,
                       Bytes payload, std::uint32_t counted_us) {
    MediaFrame frame;
    frame.epoch = epoch;
    frame.track = static_cast<Track>(track);
    frame.key_frame = key;
    frame.sequence = sequence;
    frame.capture_us = capture_us;
    frame.queued_us = queued_us;
    frame.duration_us = duration_us;
    MediaEntry entry;
    write_media_frame_header(frame, entry.header);
    entry.payload = std::move(payload);
    entry.counted_us = counted_us;
    return entry;
}

// The flag of a command that carries a value and a flag (false for any other).
bool flag_of(const CameraCommand& command) {
    const auto* both = std::get_if<FloatAndFlag>(&command.parameter);
    return both != nullptr && both->flag;
}

std::uint32_t take_sequence(ConnectionStream& stream, std::uint8_t track) {
    return stream.sequence[track == 0 ? 0 : 1]++;
}

std::size_t spare_index(std::uint8_t track) { return track == 0 ? 0 : 1; }

// The frame's payload, copied into a buffer of the state's.
Bytes copy_payload(SenderState& state, const OutgoingFrame& frame) {
    Bytes payload = state.take_payload_buffer(frame.track, frame.payload.size());
    payload.assign(frame.payload.begin(), frame.payload.end());
    return payload;
}

// A new stream drops the held sound: its buffers go back to the state first.
void restart_stream(SenderState& state, ConnectionStream& stream, std::uint32_t epoch, const StreamConfig& config) {
    for (HeldSound& held : stream.held_sound) state.give_back_payload(1, std::move(held.payload));
    start_stream(stream, epoch, config);
}

}  // namespace

SenderState::SenderState(const SenderConfig& config)
    : camera_name(config.camera_name),
      rate_max(std::max(config.max_bitrate, kRateFloor)),
      rate_current(rate_max),
      hub_seen(config.hub_seen) {
    for (auto& spares : spare_payloads) spares.reserve(kSparePayloads);
}

Bytes SenderState::take_payload_buffer(std::uint8_t track, std::size_t size) {
    const std::size_t i = spare_index(track);
    std::vector<Bytes>& spares = spare_payloads[i];
    Bytes buffer;
    if (!spares.empty()) {
        buffer = std::move(spares.back());
        spares.pop_back();
    }
    // Sizes vary from frame to frame: a buffer that must grow grows at once past
    // the largest payload seen, so that it seldom has to grow again.
    largest_payload[i] = std::max(largest_payload[i], size);
    if (buffer.capacity() < size) buffer.reserve(largest_payload[i] + largest_payload[i] / 4);
    return buffer;
}

void SenderState::give_back_payload(std::uint8_t track, Bytes payload) {
    std::vector<Bytes>& spares = spare_payloads[spare_index(track)];
    if (payload.capacity() == 0 || spares.size() >= kSparePayloads) return;
    payload.clear();
    spares.push_back(std::move(payload));
}

PreparedMessage prepare(const CameraMessage& message) {
    PreparedMessage prepared;
    // Only a stream configuration past its length fields fails; it is not sent.
    if (!CameraMessage::encode(message, prepared.bytes)) prepared.bytes.clear();
    return prepared;
}

bool same_stream(const StreamConfig& a, const StreamConfig& b) {
    return a.codec == b.codec && a.width == b.width && a.height == b.height && a.fps == b.fps &&
           a.record == b.record && a.audio == b.audio;
}

void start_stream(ConnectionStream& stream, std::uint32_t epoch, const StreamConfig& config) {
    stream.epoch = epoch;
    stream.sequence = {0, 0};
    stream.waiting_for_key_frame = true;
    stream.held_sound.clear();
    StreamConfig stamped = config;
    stamped.epoch = epoch;
    stream.outgoing.push_back(prepare(CameraMessage(std::move(stamped))));
}

void SenderState::push_frame(const OutgoingFrame& frame, std::uint64_t now) {
    if (!stream) return;
    ConnectionStream& s = *stream;
    const std::uint32_t d = frame.duration_us;

    if (frame.track != 0) {
        if (s.waiting_for_key_frame) {
            if (s.held_sound.size() >= kHeldSoundFrames) {
                give_back_payload(1, std::move(s.held_sound.front().payload));
                s.held_sound.pop_front();
            }
            s.held_sound.push_back({copy_payload(*this, frame), frame.capture_us, frame.queued_us, d});
            return;
        }
        if (frame.capture_us + d / 2 < s.key_frame_time) return;
        s.outgoing.push_back(media_entry(s.epoch, frame.track, frame.key, take_sequence(s, frame.track),
                                         frame.capture_us, frame.queued_us, d, copy_payload(*this, frame), 0));
        writer_wake.notify_all();
        return;
    }

    const std::uint64_t q = s.unsent_media_us();
    if (q > kCrowdedUs) {
        calm_since.reset();
        if (rate_current > kRateFloor &&
            (!last_rate_change || time_since(now, *last_rate_change) >= kDecreaseSpacingUs)) {
            rate_current = std::max(rate_current / 5 * 4, kRateFloor);
            last_rate_change = now;
        }
    } else if (q >= kCalmUs) {
        calm_since.reset();
    } else if (!calm_since) {
        calm_since = now;
    } else if (time_since(now, *calm_since) >= kSecondUs && rate_current < rate_max &&
               (!last_rate_change || time_since(now, *last_rate_change) >= kIncreaseSpacingUs)) {
        // In 64 bits, so that a rate near the top of the range cannot wrap.
        const std::uint64_t raised = std::uint64_t{rate_current} + std::uint64_t{rate_current / 20} * 3;
        rate_current = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            std::min<std::uint64_t>(raised, rate_max), std::numeric_limits<std::uint32_t>::max()));
        last_rate_change = now;
    }

    // Two frame durations at least, so that one slow frame in flight never overflows.
    if (q + d > std::max<std::uint64_t>(kQueueLimitUs, 2 * std::uint64_t{d})) {
        // The prepared messages stay, in their order; the media entries' buffers are kept.
        const std::size_t before = s.outgoing.size();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < before; ++i) {
            if (auto* media = std::get_if<MediaEntry>(&s.outgoing[i])) {
                give_back_payload(media->track(), std::move(media->payload));
                continue;
            }
            if (kept != i) s.outgoing[kept] = std::move(s.outgoing[i]);
            ++kept;
        }
        while (s.outgoing.size() > kept) s.outgoing.pop_back();
        dropped_frames += static_cast<std::uint32_t>(before - kept);
        s.queued_media_us = 0;
        if (!s.waiting_for_key_frame) {
            s.waiting_for_key_frame = true;
            key_frame_wanted = true;
        }
    }

    if (s.waiting_for_key_frame) {
        if (!frame.key) {
            ++dropped_frames;
            return;
        }
        s.waiting_for_key_frame = false;
        s.key_frame_time = frame.capture_us;
        s.outgoing.push_back(media_entry(s.epoch, 0, true, take_sequence(s, 0), frame.capture_us, frame.queued_us,
                                         d, copy_payload(*this, frame), d));
        s.queued_media_us += d;
        for (HeldSound& held : s.held_sound) {
            if (held.capture_us + held.duration_us / 2 < s.key_frame_time) {
                give_back_payload(1, std::move(held.payload));
                continue;
            }
            s.outgoing.push_back(media_entry(s.epoch, 1, false, take_sequence(s, 1), held.capture_us,
                                             held.queued_us, held.duration_us, std::move(held.payload), 0));
        }
        s.held_sound.clear();
        writer_wake.notify_all();
        return;
    }

    s.outgoing.push_back(media_entry(s.epoch, 0, frame.key, take_sequence(s, 0), frame.capture_us, frame.queued_us, d,
                                     copy_payload(*this, frame), d));
    s.queued_media_us += d;
    writer_wake.notify_all();
}

void SenderState::set_video_format(const VideoFormat& format) {
    if (video_format && *video_format == format) return;
    const bool size_changed =
        !video_format || video_format->width != format.width || video_format->height != format.height;
    video_format = format;
    if (!stream) return;
    stream->outgoing.push_back(prepare(CameraMessage(format)));
    if (stream_config && size_changed) {
        restart_stream(*this, *stream, next_epoch(), *stream_config);
        key_frame_wanted = true;
        dropped_frames = 0;
    }
    writer_wake.notify_all();
}

void SenderState::set_stream_config(StreamConfig config) {
    if (stream_config && same_stream(*stream_config, config)) return;
    if (stream) {
        const std::uint32_t epoch = next_epoch();
        key_frame_wanted = true;
        dropped_frames = 0;
        restart_stream(*this, *stream, epoch, config);
    }
    stream_config = std::move(config);
    // A connection that waits for this configuration has its stream at once, so
    // that the key picture pushed right behind the configuration is its first.
    if (!stream && waiting_for_config) {
        waiting_for_config = false;
        open_connection_stream();
    }
    writer_wake.notify_all();
}

void SenderState::open_connection_stream() {
    ConnectionStream opened;
    start_stream(opened, next_epoch(), *stream_config);
    if (video_format) opened.outgoing.push_back(prepare(CameraMessage(*video_format)));
    if (camera_name != hello_name) opened.outgoing.push_back(prepare(CameraMessage(CameraMessage::Name{camera_name})));
    stream = std::move(opened);
    connection_kind = hello_kind;
    key_frame_wanted = true;
    dropped_frames = 0;
    if (!error_sticky) last_error.clear();
}

void SenderState::set_hub_pairing(HubPairing next) {
    if (next == pairing) {
        writer_wake.notify_all();
        listener_wake.notify_all();
        return;
    }
    pairing = std::move(next);
    refused_status.reset();
    if (error_sticky) {
        error_sticky = false;
        last_error.clear();
    }
    if (connection_kind == kDialedConnection && live != LiveConnection::direct) {
        if (shutdown_handle) (void)shutdown_handle->shutdown(SD_BOTH);
        command_ring.clear();
        if (stream) stream->on_air = false;
    }
    writer_wake.notify_all();
    listener_wake.notify_all();
}

void SenderState::set_name(const std::string& name) {
    if (name == camera_name) return;
    camera_name = name;
    if (stream) {
        stream->outgoing.push_back(prepare(CameraMessage(CameraMessage::Name{name})));
        writer_wake.notify_all();
    }
    listener_wake.notify_all();
}

void SenderState::forget_old_sends(std::uint64_t now) {
    while (!sent_history.empty() && sent_history.front().time_us + kSecondUs <= now) sent_history.pop_front();
}

SenderStatus SenderState::status(std::uint64_t now) {
    SenderStatus out;
    status(now, out);
    return out;
}

void SenderState::status(std::uint64_t now, SenderStatus& out) {
    forget_old_sends(now);
    // Assigned over the caller's texts, so that an unchanged text costs no allocation.
    out.last_error = last_error;
    out.refused_status = refused_status;
    out.peer_hub_name = peer_hub_name;
    out.direct_label.reset();
    out.direct_unpaired = false;
    out.last_receiver_report = last_receiver_report;
    out.epoch = stream ? stream->epoch : 0;
    out.rate = rate_current;
    out.queued_media_us = stream ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                       stream->unsent_media_us(), std::numeric_limits<std::uint32_t>::max()))
                                 : 0;
    out.last_rtt_us = last_rtt_us;
    out.video_frames_last_second = static_cast<std::uint32_t>(sent_history.size());
    std::uint32_t bits = 0;
    for (const SentRecord& sent : sent_history) bits += sent.bytes * 8u;
    out.bits_last_second = bits;
    out.dropped_frames = dropped_frames;
    // A refusal still shown means the hub has not taken the camera back yet: it
    // clears once the hub talks on the new connection.
    out.streaming = stream.has_value() && !error_sticky;
    out.waiting_for_config = waiting_for_config;
    out.key_frame_wanted = key_frame_wanted;
    key_frame_wanted = false;
    out.error_sticky = error_sticky;
    out.on_air = stream ? stream->on_air : false;
    out.connection_kind = connection_kind;
}

void SenderState::add_command(const CameraCommand& command) {
    if (!command_ring.empty()) {
        CameraCommand& newest = command_ring.back();
        if (newest.number == command.number && !(command.number == 9 && flag_of(command) && !flag_of(newest))) {
            newest = command;
            return;
        }
    }
    if (command_ring.size() >= kCommandRingSize) command_ring.pop_front();
    command_ring.push_back(command);
}

}  // namespace corvantine::protocol
