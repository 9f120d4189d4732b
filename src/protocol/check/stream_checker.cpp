/*
 * Decodes each message and holds it to the stream's order. Only a hello of kProtocolVersion opens
 * the stream, and a configuration resets sequence tracking. Frames are checked against that
 * configuration, and probes feed the clock samples and get a ProbeAnswer reply.
 */
#include "protocol/check/stream_checker.h"

// GCC 12 with sanitizers takes the moves of these message variants for reads
// of uninitialised members (a false positive of its variant analysis).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <string>

namespace corvantine::protocol {

namespace {

Failure<StreamError> refuse(std::string reason, std::uint16_t code = kCloseProtocolError) {
    return fail(StreamError{std::move(reason), code});
}

}  // namespace

Result<CheckedMessage, StreamError> StreamChecker::accept(ByteView bytes, std::uint64_t now_us) {
    auto decoded = CameraMessage::decode(bytes);
    if (!decoded) return refuse(std::string(wire_error_text(decoded.error())));
    CameraMessage& message = *decoded;

    if (!hello_) {
        Hello* hello = std::get_if<Hello>(&message.value);
        if (hello == nullptr) return refuse(kExpectedHelloFirst);
        // An older camera gets kCloseCameraTooOld and a newer one kCloseComputerTooOld, so the
        // message tells which side to update.
        if (hello->version < kProtocolVersion) return refuse(kUpdateCameraApp, kCloseCameraTooOld);
        if (hello->version > kProtocolVersion) return refuse(kUpdateComputer, kCloseComputerTooOld);
        // Copied into hello_ before the message's hello is moved into the event.
        hello_ = *hello;
        return CheckedMessage{StreamEvent(std::move(*hello)), std::nullopt};
    }

    return std::visit(
        [&](auto& value) -> Result<CheckedMessage, StreamError> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Hello>) {
                return refuse(kHelloSentTwice);
            } else if constexpr (std::is_same_v<T, StreamConfig>) {
                // A new configuration starts both tracks again at sequence 0, so frames of its
                // epoch are not compared with the old one's numbers.
                next_sequence_ = {};
                config_ = value;
                return CheckedMessage{StreamEvent(std::move(value)), std::nullopt};
            } else if constexpr (std::is_same_v<T, MediaFrame>) {
                return accept_frame(value, now_us);
            } else if constexpr (std::is_same_v<T, Probe>) {
                return accept_probe(value, now_us);
            } else {
                return CheckedMessage{StreamEvent(std::move(value)), std::nullopt};
            }
        },
        message.value);
}

Result<CheckedMessage, StreamError> StreamChecker::accept_frame(const MediaFrame& frame, std::uint64_t now_us) {
    if (!config_) return refuse(kFrameBeforeConfig);
    if (frame.epoch != config_->epoch) return refuse(kFrameFromAnotherEpoch);
    std::uint32_t& expected = next_sequence_[static_cast<std::size_t>(frame.track)];
    // A repeat of the last sequence number is refused too, since expected is already one past it.
    if (frame.sequence < expected) return refuse(kSequenceWentBackwards);
    // For example, with expected 5 and a frame numbered 8, lost_before is 3 and the next expected
    // number becomes 9.
    const std::uint32_t lost_before = frame.sequence - expected;
    expected = frame.sequence + 1;  // wraps after 2^32 - 1
    return CheckedMessage{StreamEvent(CheckedFrame{frame, best_clock_offset(clock_), now_us, lost_before}),
                          std::nullopt};
}

CheckedMessage StreamChecker::accept_probe(const Probe& probe, std::uint64_t now_us) {
    // A sample is taken only when this probe reports when the sender got the answer to the latest
    // probe. The sample's receiver time is that earlier probe's arrival, and a sample refused for
    // a backwards round trip is ignored.
    if (last_probe_ && probe.answer_arrival_us != 0 && probe.answered_probe_id == last_probe_->probe_id) {
        (void)add_clock_sample(clock_, last_probe_->sender_us, last_probe_->arrival_us, probe.answer_arrival_us);
    }
    last_probe_ = ProbeArrival{probe.probe_id, probe.sender_us, now_us};
    return CheckedMessage{StreamEvent(probe),
                          ControlMessage(ControlMessage::ProbeAnswer{probe.probe_id, probe.sender_us, now_us})};
}

}  // namespace corvantine::protocol
