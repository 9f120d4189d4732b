#include "plugin/source/watch_camera.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "plugin/audio_decode/aac_decoder.h"
#include "plugin/decode/d3d11/camera_decoder.h"
#include "plugin/handoff/handoff.h"
#include "plugin/direct/connection_event.h"
#include "plugin/direct/direct_camera.h"
#include "plugin/direct/direct_state.h"
#include "plugin/hub/hub_address.h"
#include "plugin/hub/query.h"
#include "plugin/lib/log.h"
#include "plugin/lib/log_damper.h"
#include "plugin/source/admit_message.h"
#include "plugin/source/drain_output.h"
#include "plugin/source/drop_counts.h"
#include "plugin/source/handed_frame.h"
#include "plugin/source/log_shown_frames.h"
#include "plugin/source/output_sound.h"
#include "plugin/source/queue/frame_queue.h"
#include "plugin/source/queue/frame_queue_trims.h"
#include "plugin/source/sequence_gate.h"
#include "plugin/source/shifted_time.h"
#include "plugin/source/timing_log.h"
#include "plugin/source/timing_log_file.h"
#include "protocol/pacing/pacer.h"
#include "protocol/pacing/sound_pacer.h"

// After the Windows headers the pieces above bring, as mingw-w64 needs.
#include <obs-module.h>

namespace corvantine::plugin {

namespace {

constexpr std::uint64_t kSecondUs = 1'000'000;
constexpr std::uint64_t kLeastWaitUs = 2'000;
constexpr std::size_t kMostWaitingInHandoff = 3;
constexpr std::size_t kMostSoundTimes = 4;

// What the status says while no decoder opens for the camera's stream, when
// that is why; otherwise it is the decoder's own sentence.
constexpr const char* kCannotDecodeHevc = "This computer can't decode HEVC video";
constexpr const char* kCannotDecodeH264 = "This camera sends H.264 video, which this computer can't decode";

std::string decoder_status(const protocol::StreamConfig& config, const std::string& failure) {
    if (config.codec == protocol::VideoCodec::H264) return kCannotDecodeH264;
    if (no_adapter_decodes_hevc()) return kCannotDecodeHevc;
    return failure;
}

// The difference of two clock readings as a signed value: a sender whose clock
// runs ahead gives a negative delay, never a wrapped huge one.
std::int64_t signed_difference(std::uint64_t later, std::uint64_t earlier) {
    return static_cast<std::int64_t>(later - earlier);
}

struct Sound {
    AacDecoder decoder;
    protocol::SoundPacer pacer;
};

// A watch straight from the phone, when Direct to OBS gives one; its queue
// then sits in the connection slot, where OBS's thread can interrupt it.
std::optional<DirectWatch> try_direct_road(CameraState& state, const CameraSettings& settings,
                                           std::uint64_t generation) {
    const auto direct = start_direct_once();
    if (!direct) return std::nullopt;
    // Whether Tessary lists the camera as live is asked with the request's
    // socket in the connection slot, so that a cut does not wait for the answer.
    auto watch = start_direct_camera(direct, settings, settings.sound, [&](const SourceSettings& asked) {
        return fetch_camera_list_cuttable(state.slot_owner(), asked, generation);
    });
    if (watch) set_connection(state.slot, watch->queue());
    return watch;
}

// One connection's worth of state; everything here lives on the worker thread.
class CameraWatch {
public:
    CameraWatch(CameraState& state, const CameraSettings& settings, std::uint64_t generation,
                const std::string& folder, ConnectionStatus& connection, std::optional<HubSocket> hub,
                std::optional<DirectWatch> phone)
        : state_(state), settings_(settings), generation_(generation), folder_(folder),
          connection_(connection), hub_(std::move(hub)), phone_(std::move(phone)),
          name_(log_name(settings, state.source)),
          timing_log_requested_(settings.timing_log), last_decoded_(obs_now_us()), last_attempt_(last_decoded_),
          on_air_logging_(!phone_) {
        // Room for all the output can report in one turn (its records and spares,
        // twice at a restart), so that a lagging OBS costs no allocation here.
        handed_.reserve(Handoff::kMostQueued + Handoff::kMostRecords);
        records_.reserve(2 * Handoff::kMostRecords);
        spares_.reserve(2 * Handoff::kMostSpares);
    }

    std::optional<WatchFailure> run() {
        std::optional<WatchFailure> failure = loop();
        finish();
        return failure;
    }

private:
    std::optional<WatchFailure> loop() {
        for (;;) {
            if (state_.outdated(generation_)) return std::nullopt;
            const std::uint64_t now = obs_now_us();
            if (auto failure = follow_on_air()) return failure;
            flush_timing_log_if_due(log_, now);
            if (queue_.empty() && !blank_ && now >= last_decoded_ + kSecondUs) {
                note_shown(drain_output(&DropCounts::blanked, [this] { blank_source(state_.output); }));
                blank_ = true;
            }
            const bool recent = take_reports(now);
            bool publish = recent != connection_.recent;
            connection_.recent = recent;
            if (phone_ && !recent && follow_link_state()) publish = true;
            if (publish) publish_camera_status(state_, settings_, generation_, connection_);
            hand_over();
            if (!phone_ && blank_ && now >= last_attempt_ + kSecondUs) {
                last_attempt_ = now;
                if (move_to_phone()) continue;
            }
            const std::uint64_t wake = wake_time(now, recent);
            const std::uint64_t later = obs_now_us();
            const std::uint64_t timeout = wake > later ? wake - later : 0;
            if (phone_) {
                const PhonePop popped = phone_->queue()->pop(timeout);
                if (popped.closed) {
                    apply_connection_event(connection_, link_state(*phone_));
                    return std::nullopt;
                }
                if (popped.message) {
                    handle(*popped.message);
                    on_air_logging_ = true;
                }
                continue;
            }
            auto message = read_hub_message(*hub_, timeout);
            if (!message) return ended_by(std::move(message.error()));
            if (*message) handle(**message);
            on_air_logging_ = true;
        }
    }

    // A hub socket that failed because this module cut it (a settings change,
    // destroy) ends the watch quietly: Tessary did nothing wrong.
    std::optional<WatchFailure> ended_by(std::string text) {
        if (state_.outdated(generation_)) return std::nullopt;
        return WatchFailure{std::move(text), true, std::nullopt};
    }

    // True when the link's state changed since last seen; the status then follows it.
    bool follow_link_state() {
        PhoneLinkState seen = link_state(*phone_);
        if (seen == last_link_state_) return false;
        last_link_state_ = std::move(seen);
        apply_connection_event(connection_, last_link_state_);
        return true;
    }

    // A blank Tessary watch tries the phone straight; true when it moved there.
    bool move_to_phone() {
        auto watch = try_direct_road(state_, settings_, generation_);
        if (!watch) return false;
        phone_.emplace(std::move(*watch));
        // The module leaves Tessary itself: a normal closure.
        static_cast<void>(send_hub_close(*hub_, kNormalClosure));
        hub_.reset();
        gate_.reset();
        on_air_logging_ = false;
        on_air_sent_ = false;
        on_air_logged_ = false;
        return true;
    }

    std::optional<WatchFailure> follow_on_air() {
        const bool active = state_.active.load();
        if (active != on_air_sent_) {
            if (phone_) {
                phone_->queue()->set_on_air(active);
            } else {
                auto sent = send_hub_message(*hub_, protocol::HubRequest{protocol::HubRequest::OnAir{active}});
                if (!sent) return ended_by(std::move(sent.error()));
            }
            on_air_sent_ = active;
        }
        if (on_air_logging_ && active != on_air_logged_) {
            // OBS's own state, not the peer's: logged as it changes, never counted.
            log_to_obs(LOG_INFO, name_ + ": " + (active ? "on air" : "off air"));
            on_air_logged_ = active;
        }
        return std::nullopt;
    }

    PayloadPool* pool() { return decoder_ ? decoder_->pool().get() : nullptr; }

    // Collects what the output did with the handed pictures and keeps the
    // status's last shown time; true when a picture was shown within the last second.
    // Between drains, every dropped report is the pick rule's.
    bool take_reports(std::uint64_t now) {
        const std::size_t before = records_.size();
        collect_output_reports(state_.output, spares_, records_);
        count_output_reports(std::span(records_).subspan(before), drops_.shown, drops_.before_pick);
        note_shown(log_shown_frames(handed_, log_, records_, spares_, pool()));
        return connection_.last_shown && now < *connection_.last_shown + kSecondUs;
    }

    // Empties the picture output with `empty`, its reports counted (what ticks
    // did before as theirs, what the emptying dropped under `dropped`), then
    // logged and let go here, so that none is counted twice; the last shown
    // time among them is returned.
    std::optional<std::uint64_t> drain_output(std::uint64_t DropCounts::*dropped, FunctionRef<void()> empty) {
        drain_picture_output(state_.output, spares_, records_, drops_, dropped, empty);
        return log_shown_frames(handed_, log_, records_, spares_, pool());
    }

    void note_shown(std::optional<std::uint64_t> shown) {
        if (shown && shown != connection_.last_shown) {
            connection_.last_shown = shown;
            connection_.error.reset();
        }
    }

    void hand_over() {
        while (!queue_.empty() && waiting_picture_count(state_.output) <= kMostWaitingInHandoff) {
            // Buffers OBS is done with come back before a new one is made: a
            // tick that caught up may have returned some since this turn collected.
            if (PayloadPool* p = pool(); p != nullptr && p->spare_count() == 0) {
                take_reports(obs_now_us());
            }
            QueuedFrame frame = queue_.pop_front();
            read_picture_nv12(frame.picture);
            std::optional<PictureBuffer> buffer = frame.picture.take_buffer();
            if (!buffer) {
                write_timing_line(log_, frame.timing, std::nullopt);
                ++drops_.read_back_failed;
                continue;
            }
            std::optional<PictureBuffer> refused =
                queue_decoded_picture(state_.output, next_record_, frame.timing.due_us, false, std::move(*buffer));
            if (refused) {
                write_timing_line(log_, frame.timing, std::nullopt);
                ++drops_.handoff_full;
                if (PayloadPool* p = pool()) p->give_back(std::move(refused->bytes));
                continue;
            }
            handed_.push_back(HandedFrame{next_record_, frame.timing});
            ++drops_.handed;
            ++next_record_;
            last_handed_due_ = frame.timing.due_us;
        }
    }

    std::uint64_t wake_time(std::uint64_t now, bool recent) {
        const std::uint64_t interval = output_interval(state_.output);
        std::uint64_t wake;
        if (!queue_.empty()) {
            const std::uint64_t due = queue_.front().timing.due_us;
            wake = std::max(due > 2 * interval ? due - 2 * interval : 0, obs_now_us() + kLeastWaitUs);
        } else if (blank_) {
            wake = now + kSecondUs;
        } else {
            wake = last_decoded_ + kSecondUs;
        }
        if (recent && connection_.last_shown) {
            wake = std::min(wake, *connection_.last_shown + kSecondUs);
        } else if (!handed_.empty()) {
            wake = std::min(wake, std::max(handed_.front().timing.due_us, now) + std::max(interval, kLeastWaitUs));
        }
        return wake;
    }

    void logged(int level, const std::string& line) { damper_.log(level, line, obs_now_us()); }

    void handle(protocol::ByteView bytes) {
        const MessageKind kind = admit_message(bytes, gate_);
        if (const auto* config = kind.get_if<MessageKind::StreamConfiguration>()) {
            new_configuration(config->config);
        } else if (const auto* sound = kind.get_if<MessageKind::SoundPacket>()) {
            sound_packet(sound->frame);
        } else if (const auto* video = kind.get_if<MessageKind::VideoAccepted>()) {
            video_frame(video->frame);
        } else if (kind.is<MessageKind::VideoRefused>()) {
            ++drops_.gate_refused;
        } else if (const auto* undecodable = kind.get_if<MessageKind::Undecodable>()) {
            logged(LOG_ERROR, name_ + ": " + undecodable->text);
        }
    }

    void new_configuration(const protocol::StreamConfig& config) {
        if (timing_log_requested_) log_ = open_timing_log(folder_, name_);
        const std::uint32_t fps = config.fps == 0 ? 1 : config.fps;
        pacer_ = protocol::Pacer(std::min(protocol::Pacer::frame_interval_us(fps), protocol::Pacer::kMaxDelayUs));
        drops_.restart_queued += queue_.size();
        drop_waiting_frames(queue_, log_);
        drain_output(&DropCounts::restart_handed, [this] { reset_output(state_.output, spares_, records_); });
        drops_.unreported += handed_.size();
        handed_.clear();
        last_handed_due_ = 0;
        end_timing_block(log_);
        decoder_.reset();
        budget_ = (std::min<std::uint32_t>(fps, 60) + 4) / 5 + 1;
        largest_budget_ = std::max(largest_budget_, budget_);
        // The budget and the picture just pushed before the trims.
        queue_.reserve(budget_ + 1);
        auto opened = open_camera_decoder(config, budget_);
        if (opened) {
            decoder_.emplace(std::move(*opened));
        } else {
            log_to_obs(LOG_ERROR, name_ + ": " + opened.error());
        }
        show_decoder_state(opened ? std::nullopt : std::optional(decoder_status(config, opened.error())));
        sound_times_.clear();
        sound_.reset();
        if (config.audio && settings_.sound) open_sound(*config.audio);
        sound_ready_ = false;
        timing_log_requested_ = false;
    }

    // A decoder that does not open is the reason no picture comes, until a
    // configuration opens one; `failure` is none then.
    void show_decoder_state(const std::optional<std::string>& failure) {
        const bool shown = connection_.error && connection_.error == connection_.decoder_error;
        if (failure) {
            if (shown && *connection_.error == *failure) return;
            connection_.decoder_error = std::make_shared<const std::string>(*failure);
            connection_.error = connection_.decoder_error;
        } else {
            connection_.decoder_error.reset();
            if (!shown) return;
            connection_.error.reset();
        }
        publish_camera_status(state_, settings_, generation_, connection_);
    }

    void open_sound(const protocol::AudioConfig& audio) {
        auto opened = open_aac_decoder(audio);
        if (!opened) {
            if (opened.error() != last_sound_failure_) log_to_obs(LOG_ERROR, name_ + ": " + opened.error());
            last_sound_failure_ = std::move(opened.error());
            return;
        }
        const std::uint32_t rate = audio.sample_rate == 0 ? 1 : audio.sample_rate;
        sound_.emplace(Sound{std::move(*opened), protocol::SoundPacer(rate)});
        sound_scratch_.reserve(sound_scratch_values(rate));
    }

    void sound_packet(const protocol::MediaFrame& frame) {
        if (!sound_ || !sound_ready_) return;
        sound_times_.push_back(frame.capture_us);
        auto decoded = decode_aac_packet(sound_->decoder, frame.payload);
        if (!decoded) {
            logged(LOG_ERROR, name_ + ": " + decoded.error());
            sound_times_.clear();
            sound_->pacer.next_ns.reset();
            return;
        }
        const std::uint32_t channels = sound_->decoder.channels();
        const std::span<const float> values = *decoded;
        if (channels == 0 || values.size() < channels) {
            if (sound_times_.size() > kMostSoundTimes) sound_times_.erase(sound_times_.begin());
            return;
        }
        const std::uint64_t capture = sound_times_.front();
        sound_times_.erase(sound_times_.begin());
        const std::uint64_t timestamp_ns = shifted_time_ns(capture, delay_);
        const protocol::SoundPlacement placement =
            protocol::pace_sound(sound_->pacer, timestamp_ns, values.size() / channels);
        sound_ready_ = true;
        if (placement.use) {
            output_sound(state_, values.data(), values.size(), channels, sound_->decoder.sample_rate(), placement,
                         sound_scratch_);
        }
    }

    void video_frame(const protocol::MediaFrame& frame) {
        const std::uint64_t recv = obs_now_us();
        if (!decoder_) {
            ++drops_.no_decoder;
            return;
        }
        auto decoded = decode_sample(*decoder_, frame.payload);
        if (!decoded) {
            ++drops_.decoder_refused;
            logged(LOG_ERROR, name_ + ": " + decoded.error());
            gate_.wait_for_key_frame();
            return;
        }
        if (!*decoded) {
            ++drops_.no_picture_yet;
            return;
        }
        const std::uint64_t decoded_at = obs_now_us();
        last_decoded_ = decoded_at;
        const std::uint64_t previous_due = queue_.empty() ? last_handed_due_ : queue_.back().timing.due_us;
        pacer_.observe(decoded_at, signed_difference(decoded_at, frame.capture_us));
        const std::optional<std::int64_t> estimate = pacer_.estimate();
        sound_ready_ = estimate.has_value();
        std::uint64_t candidate = decoded_at;
        if (estimate) {
            delay_ = *estimate;
            candidate = std::max(decoded_at, shifted_time(frame.capture_us, delay_));
        }
        FrameTiming timing;
        timing.bytes = frame.payload.size();
        timing.capture_us = frame.capture_us;
        timing.recv_us = recv;
        timing.decoded_us = decoded_at;
        timing.due_us = std::max(previous_due, candidate);
        timing.epoch = frame.epoch;
        timing.seq = frame.sequence;
        timing.keyframe = frame.key_frame;
        queue_.push_back(QueuedFrame{std::move(**decoded), timing});
        std::size_t held = queue_.size();
        trim_late_head(queue_, decoded_at, log_);
        drops_.late_head += held - queue_.size();
        held = queue_.size();
        const std::size_t due_after = count_pictures_due_after(state_.output, decoded_at);
        trim_smallest_gaps(queue_, budget_ > due_after ? budget_ - due_after : 0, log_);
        drops_.smallest_gap += held - queue_.size();
        most_held_ = std::max(most_held_, queue_.size() + due_after);
        blank_ = false;
    }

    void finish() {
        note_shown(drain_output(&DropCounts::end_handed, [this] { reset_output(state_.output, spares_, records_); }));
        drops_.unreported += handed_.size();
        handed_.clear();
        connection_.recent = shown_recently(connection_, obs_now_us());
        drops_.end_queued += queue_.size();
        drop_waiting_frames(queue_, log_);
        if (largest_budget_ != 0) {
            log_to_obs(LOG_INFO, name_ + ": held at most " + std::to_string(most_held_) + " of " +
                                     std::to_string(largest_budget_) + " pictures");
            log_to_obs(LOG_DEBUG, name_ + ": pictures: " + describe_drop_counts(drops_));
        }
        decoder_.reset();
        sound_.reset();
        if (log_) log_->flush();
        log_.reset();
        // A watch this module ended (a settings change, destroy) closes
        // normally, even when the worker saw it before the cut did.
        if (hub_ && state_.outdated(generation_)) static_cast<void>(send_hub_close(*hub_, kNormalClosure));
        hub_.reset();
        phone_.reset();
    }

    CameraState& state_;
    const CameraSettings& settings_;
    const std::uint64_t generation_;
    const std::string& folder_;
    ConnectionStatus& connection_;
    std::optional<HubSocket> hub_;
    std::optional<DirectWatch> phone_;
    PhoneLinkState last_link_state_;
    const std::string name_;
    // The lines one message or frame of the peer can cause, damped.
    LogDamper damper_;

    SequenceGate gate_;
    FrameQueue queue_;
    HandedFrames handed_;
    std::optional<TimingLog> log_;
    bool timing_log_requested_;
    std::uint64_t next_record_ = 0;
    std::uint64_t last_handed_due_ = 0;

    std::optional<CameraDecoder> decoder_;
    std::optional<Sound> sound_;
    std::vector<std::uint64_t> sound_times_;
    std::string last_sound_failure_;
    std::vector<float> sound_scratch_;

    protocol::Pacer pacer_{16'667};
    std::int64_t delay_ = 0;
    bool sound_ready_ = false;

    std::size_t budget_ = 0;
    std::size_t largest_budget_ = 0;
    std::size_t most_held_ = 0;
    DropCounts drops_;

    bool blank_ = true;
    std::uint64_t last_decoded_;
    std::uint64_t last_attempt_;

    bool on_air_sent_ = false;
    bool on_air_logged_ = false;
    bool on_air_logging_;

    // Reused every turn, so that steady playback allocates nothing for them.
    std::vector<PictureBuffer> spares_;
    std::vector<OutputRecord> records_;
};

}  // namespace

std::optional<WatchFailure> watch_camera(CameraState& state, const CameraSettings& settings,
                                         std::uint64_t generation, const std::string& folder,
                                         ConnectionStatus& connection) {
    if (auto phone = try_direct_road(state, settings, generation)) {
        if (state.outdated(generation)) return std::nullopt;
        return CameraWatch(state, settings, generation, folder, connection, std::nullopt, std::move(phone)).run();
    }
    // Mistakes in the settings are found before dialing, so they never read as Tessary failing.
    if (auto header = camera_key_header(settings); !header) {
        return WatchFailure{std::move(header.error()), false, std::nullopt};
    }
    auto url = watch_url(settings, settings.sound);
    if (!url) return WatchFailure{std::move(url.error()), false, std::nullopt};

    auto connected = connect_and_register(state.slot_owner(), *url, settings.key, generation);
    if (!connected) {
        return WatchFailure{std::move(connected.error().text), true, std::move(connected.error().refused_status)};
    }
    if (!*connected) return std::nullopt;

    log_to_obs(LOG_INFO, log_name(settings, state.source) + ": watching on Tessary");
    update_camera_list(state, settings, generation);
    connection.hub_failing = false;
    connection.hub_refusal.reset();
    publish_camera_status(state, settings, generation, connection);

    return CameraWatch(state, settings, generation, folder, connection, std::move(*connected), std::nullopt).run();
}

}  // namespace corvantine::plugin
