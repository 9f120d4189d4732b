/*
 * Owns one camera stream's shared state, its sender thread and the optional direct-mode listener.
 * Each setter forwards to the state under its lock, and frames and status also read the clock.
 * stop sets the shared stop flag and wakes both the writer and listener waits. It then gives a
 * live connection up to 250 ms to release its shutdown handle before cutting it, joins the thread,
 * stops the listener and drops the state.
 */
#include "protocol/sender/camera_sender.h"

#include <chrono>
#include <system_error>

#include "protocol/sender/sender_connection.h"
#include "protocol/timing/now_us.h"

namespace corvantine::protocol {

namespace {
constexpr auto kStopGrace = std::chrono::milliseconds(250);
}

Result<CameraSender, std::string> CameraSender::spawn(SenderConfig config) {
    auto loss = SimulatedLoss::from(config.loss);
    if (!loss) return fail(std::move(loss).error());
    CameraSender sender;
    // The thread and the listener hold this same state, so they share one stop flag and one set of
    // slots.
    sender.state_ = std::make_shared<SenderState>(config);
    if (config.listen_port) {
        auto listener = CameraListener::spawn(sender.state_, config, *config.listen_port);
        if (!listener) return fail(std::move(listener).error());
        sender.listener_ = std::move(*listener);
    }
    try {
        sender.thread_ = std::thread(run_camera_sender, sender.state_, std::move(config));
    } catch (const std::system_error& error) {
        // The state already exists here, so stop sets its flag and stops any listener started
        // above; the thread is not joinable and is skipped.
        sender.stop();
        return fail("could not start the camera-sender thread: " + std::string(error.what()));
    }
    return sender;
}

CameraSender& CameraSender::operator=(CameraSender&& other) noexcept {
    if (this != &other) {
        // Stops the current stream first, because moving into a joinable std::thread would call
        // std::terminate.
        stop();
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
        listener_ = std::move(other.listener_);
    }
    return *this;
}

void CameraSender::set_report_extras(const ReportExtras& extras) {
    std::lock_guard guard(state_->lock);
    state_->extras = extras;
}

void CameraSender::set_video_format(const VideoFormat& format) {
    std::lock_guard guard(state_->lock);
    state_->set_video_format(format);
}

void CameraSender::set_stream_config(StreamConfig config) {
    std::lock_guard guard(state_->lock);
    state_->set_stream_config(std::move(config));
}

void CameraSender::push_frame(const OutgoingFrame& frame) {
    std::lock_guard guard(state_->lock);
    state_->push_frame(frame, now_us());
}

void CameraSender::set_hub_pairing(HubPairing pairing) {
    std::lock_guard guard(state_->lock);
    state_->set_hub_pairing(std::move(pairing));
}

void CameraSender::set_name(const std::string& name) {
    std::lock_guard guard(state_->lock);
    state_->set_name(name);
}

SenderStatus CameraSender::status() {
    std::lock_guard guard(state_->lock);
    return state_->status(now_us());
}

void CameraSender::status(SenderStatus& out) {
    std::lock_guard guard(state_->lock);
    state_->status(now_us(), out);
}

void CameraSender::stop() {
    if (!state_) return;
    {
        std::unique_lock guard(state_->lock);
        state_->stop = true;
        state_->writer_wake.notify_all();
        state_->listener_wake.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        // The predicate is rechecked on every wake, so a notify for another reason does not end
        // the grace early.
        state_->writer_wake.wait_until(guard, deadline, [&] { return !state_->shutdown_handle.has_value(); });
        if (state_->shutdown_handle) (void)state_->shutdown_handle->shutdown(SD_BOTH);
    }
    if (thread_.joinable()) thread_.join();
    if (listener_) listener_->stop();
    listener_.reset();
    state_.reset();
}

}  // namespace corvantine::protocol
