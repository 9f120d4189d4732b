#include "plugin/send/worker/send_worker.h"

#include <mutex>
#include <utility>

#include <obs-module.h>

#include "plugin/hub/hub_address.h"
#include "plugin/lib/log.h"
#include "plugin/send/sound/media_foundation/sound_output.h"
#include "plugin/send/worker/frame_time.h"
#include "plugin/send/worker/send_sound.h"
#include "protocol/wire/clean_display_name.h"

namespace corvantine::send {

namespace {

constexpr std::chrono::milliseconds kFrameWait{100};
constexpr std::uint32_t kMaxBitrate = 10'000'000;

void log_send_error(const std::string& text) { plugin::log_to_obs(LOG_ERROR, "Send to Corvantine: " + text); }

std::string camera_name(SendState& state) {
    std::lock_guard<std::mutex> hold(state.name_lock);
    return protocol::clean_display_name(state.parent_name).value_or("OBS");
}

void clear_run_busy(const SendRun& run, const CapturedFrame& frame) {
    if (run.link->exchange && frame.texture_slot < run.link->exchange->busy.size()) {
        run.link->exchange->busy[frame.texture_slot].store(false);
    }
}

// The pairing from the settings, when they changed since the run last applied them.
void apply_settings(SendRun& run, SendState& state) {
    const std::uint64_t generation = state.settings_generation.load();
    if (run.generation_applied == generation) return;
    run.generation_applied = generation;
    plugin::SourceSettings settings;
    std::string hub_id;
    {
        std::lock_guard<std::mutex> hold(state.settings_lock);
        settings.hub = state.hub;
        hub_id = state.hub_id;
    }
    protocol::HubPairing pairing;
    auto address = plugin::hub_host_port(settings);
    if (!address) {
        log_send_error(address.error());
    } else if (!settings.hub.empty() && hub_id.empty()) {
        log_send_error("another computer's Tessary needs its ID");
    } else {
        pairing.address = std::move(*address);
    }
    if (!hub_id.empty()) pairing.id = hub_id;
    run.link->sender.set_hub_pairing(std::move(pairing));
    run.link->sender.set_name(camera_name(state));
}

class Worker {
public:
    Worker(const std::string& uuid, SendState& state, std::uint32_t rate, std::uint32_t channels,
           const WorkerClock& clock)
        : uuid_(uuid), state_(state), rate_(rate), channels_(channels), clock_(clock) {}

    void run() {
        while (turn()) {
        }
    }

private:
    // One turn; false once stop is seen.
    bool turn() {
        if (state_.stop.load()) {
            state_.wanted.store(false);
            stop_sending(run_, state_, rate_, channels_);
            return false;
        }
        if (!decide()) {
            idle();
            return true;
        }
        if (!run_ && !start_run()) return true;
        SendRun& run = *run_;
        apply_settings(run, state_);
        run.link->sender.status(run.status);
        run.key_request |= run.status.key_frame_wanted;
        const bool wanted = run.status.streaming || run.status.waiting_for_config;
        if (wanted && !run.link->exchange) {
            auto exchange = std::make_shared<TextureExchange>();
            state_.published_exchange.exchange(exchange);
            run.link->exchange = std::move(exchange);
        }
        state_.wanted.store(wanted);
        if (run.link->exchange && run.link->exchange->generation <= state_.broken_generation.load()) {
            fail("OBS's pictures can no longer be shared");
            return true;
        }
        pump_send_sound(run, state_, rate_, channels_);
        std::optional<CapturedFrame> frame = state_.frame_ring.pop();
        if (!frame) {
            state_.park.park_for(kFrameWait);
            frame = state_.frame_ring.pop();
        }
        if (frame) take_frame(*frame, wanted);
        status_step_if_due();
        return true;
    }

    // The decision of the turn: whether the filter sends.
    bool decide() {
        const WorkerTime now = clock_();
        if (!state_.active.load()) {
            state_.has_picture.store(false);
            memory_.last_picture.reset();
            memory_.last_failure.reset();
            return false;
        }
        if (state_.has_picture.load()) memory_.last_picture = now;
        const bool picture_recent = memory_.last_picture && now - *memory_.last_picture < kPictureRecent;
        const bool failure_recent = memory_.last_failure && now - *memory_.last_failure < kFailureBlocks;
        return picture_recent && !failure_recent && !state_.cannot_draw.load();
    }

    void idle() {
        state_.wanted.store(false);
        stop_sending(run_, state_, rate_, channels_);
        state_.sound_queue.clear();
        while (state_.frame_ring.pop()) {
        }
        if (state_.active.load()) {
            state_.park.park_for(kFrameWait);
            status_step_if_due();
        } else {
            send_status_step(state_, nullptr, memory_, clock_());
            state_.park.park();
        }
    }

    bool start_run() {
        protocol::SenderConfig config;
        config.camera_id = uuid_;
        config.device_label = "OBS";
        config.camera_name = camera_name(state_);
        config.loss.mode = protocol::kNoLoss;
        config.max_bitrate = kMaxBitrate;
        auto sender = protocol::CameraSender::spawn(std::move(config));
        if (!sender) {
            fail(sender.error());
            return false;
        }
        sender->set_report_extras(protocol::ReportExtras{0, 255, false});
        state_.sound_queue.clear();
        run_.emplace(std::make_shared<SenderLink>(std::move(*sender)));
        return true;
    }

    void take_frame(const CapturedFrame& frame, bool wanted) {
        SendRun& run = *run_;
        if (!run.link->exchange || frame.generation != run.link->exchange->generation) return;
        if (!wanted) {
            clear_run_busy(run, frame);
            return;
        }
        if (run.link->encoder_failed.exchange(false)) {
            encoder_failed(frame);
            return;
        }
        const SentFormat format{frame.width, frame.height, frame.parent_active};
        if (run.last_format != format) {
            if (!run.last_format || run.last_format->width != format.width ||
                run.last_format->height != format.height) {
                if (run.encoder && !wait_encoder_idle(*run.encoder)) run.encoder.reset();
                run.key_request = true;
            }
            run.link->sender.set_video_format({format.width, format.height, format.parent_active});
            run.last_format = format;
        }
        if (run.encoder && run.encoder->fps() != frame.fps) run.encoder.reset();
        if (!run.encoder) {
            {
                std::lock_guard<std::mutex> hold(run.link->link_lock);
                run.link->fps = frame.fps;
            }
            run.link->encoder_delivered.store(false);
            run.link->encoder_failed.store(false);
            run.key_request = true;
            if (state_.parent_has_sound) open_send_sound(run, rate_, channels_);
            auto opened = open_hevc_encoder(run.link, frame.fps, run.status.rate);
            if (!opened) {
                clear_run_busy(run, frame);
                fail(opened.error());
                return;
            }
            run.encoder.emplace(std::move(*opened));
        }
        set_encoder_bitrate(*run.encoder, run.status.rate);
        const bool key = run.key_request;
        run.key_request = false;
        const std::uint64_t t = map_frame_time(frame.time_us);
        auto submitted = encode_picture(*run.encoder, frame.texture_slot, t, key);
        if (!submitted) {
            encoder_error(submitted.error());
        } else if (!*submitted && key) {
            run.key_request = true;
        }
    }

    // The encoder's thread stored an error: its own text is the one logged;
    // the frame in hand is dropped.
    void encoder_failed(const CapturedFrame& frame) {
        SendRun& run = *run_;
        std::optional<std::string> stored;
        if (run.encoder) stored = stored_encoder_error(*run.encoder);
        clear_run_busy(run, frame);
        encoder_error(stored.value_or("the encoder stopped"));
    }

    void encoder_error(const std::string& text) {
        if (stop_after_encoder_error(*run_, text)) fail(text);
    }

    void fail(const std::string& text) {
        log_send_error(text);
        state_.wanted.store(false);
        stop_sending(run_, state_, rate_, channels_);
        memory_.last_failure = clock_();
    }

    void status_step_if_due() {
        const WorkerTime now = clock_();
        if (memory_.last_status_step && now - *memory_.last_status_step < kStatusStep) return;
        send_status_step(state_, run_ ? &*run_ : nullptr, memory_, now);
    }

    const std::string& uuid_;
    SendState& state_;
    const std::uint32_t rate_;
    const std::uint32_t channels_;
    const WorkerClock& clock_;
    std::optional<SendRun> run_;
    WorkerMemory memory_;
};

}  // namespace

void run_send_worker(const std::string& parent_uuid, SendState& state, std::uint32_t rate, std::uint32_t channels,
                     const WorkerClock& clock) {
    Worker(parent_uuid, state, rate, channels, clock).run();
}

void send_worker_main(std::string parent_uuid, std::shared_ptr<SendState> state, std::uint32_t rate,
                      std::uint32_t channels) {
    const WorkerClock clock = [] { return std::chrono::steady_clock::now(); };
    run_send_worker(parent_uuid, *state, rate, channels, clock);
}

bool stop_after_encoder_error(SendRun& run, const std::string& text) {
    const bool delivered = run.link->encoder_delivered.load();
    run.encoder.reset();
    run.link->encoder_delivered.store(false);
    run.link->encoder_failed.store(false);
    if (!delivered) return true;
    log_send_error(text);
    return false;
}

void stop_sending(std::optional<SendRun>& run, SendState& state, std::uint32_t rate, std::uint32_t channels) {
    if (!run) return;
    pump_send_sound(*run, state, rate, channels);
    if (run->sound_encoder) {
        if (auto drained = drain_sound_encoder(*run->sound_encoder, *run->link); !drained) {
            plugin::log_to_obs(LOG_ERROR, "Send to Corvantine: no sound: " + drained.error());
        }
    }
    run->encoder.reset();
    if (run->link->exchange) state.retired_generation.store(run->link->exchange->generation);
    state.published_exchange.exchange(nullptr);
    run.reset();
}

}  // namespace corvantine::send
