// Message sequences fed to the stream checker, as a phone link feeds them: each
// step is either raw bytes or a message built from a few input bytes (so that
// the fuzzer reaches frames, configurations and probes after a hello), with an
// arrival time that never goes back. After every step the checker's invariants
// must hold; after a refusal the sequence ends, as the link closes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "protocol/check/stream_checker.h"

using namespace corvantine::protocol;

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool done() const { return pos >= size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
};

Bytes next_message(Input& in) {
    Bytes out;
    const std::uint8_t kind = in.byte();
    switch (kind % 8) {
        case 0: {  // raw bytes
            const std::size_t length = in.byte();
            for (std::size_t i = 0; i < length && !in.done(); ++i) out.push_back(in.byte());
            break;
        }
        case 1:
            CameraMessage::encode(CameraMessage(Hello{static_cast<std::uint16_t>(3 + in.byte() % 4), "c", "d", "n"}), out);
            break;
        case 2: {
            StreamConfig config{in.byte() % 4u, VideoCodec::Hevc, 16, 16, 30, {1}, std::nullopt};
            CameraMessage::encode(CameraMessage(config), out);
            break;
        }
        case 3:
        case 4: {
            const std::uint32_t epoch = in.byte() % 4u;
            const std::uint8_t flags = in.byte();
            // Small sequence numbers, or ones near the top of the range.
            const std::uint32_t sequence = (flags & 4) ? 0xFFFFFFF0u + in.byte() % 16 : in.byte();
            const MediaFrame frame{epoch, (flags & 1) ? Track::Sound : Track::Video, (flags & 2) != 0, sequence,
                                   in.u32(), 0, 0, {}};
            CameraMessage::encode(CameraMessage(frame), out);
            break;
        }
        case 5: {
            const Probe probe{in.byte() % 8u, in.u32(), in.byte() % 8u, in.byte() == 0 ? 0 : in.u32()};
            CameraMessage::encode(CameraMessage(probe), out);
            break;
        }
        case 6:
            CameraMessage::encode(CameraMessage(CameraStatus{}), out);
            break;
        default:
            out.push_back(static_cast<std::uint8_t>(kind));
            break;
    }
    return out;
}

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    StreamChecker checker;
    std::uint64_t now = 1'000'000;
    // The last accepted sequence number per track since the latest configuration.
    std::optional<std::uint32_t> last[2];
    while (!in.done()) {
        const Bytes message = next_message(in);
        now += static_cast<std::uint64_t>(in.byte()) << (in.byte() % 24);
        const bool had_hello = checker.hello().has_value();
        auto result = checker.accept(message, now);
        if (!result) {
            const std::uint16_t code = result.error().close_code;
            check(code == kCloseProtocolError || code == kCloseCameraTooOld || code == kCloseComputerTooOld);
            check(!result.error().reason.empty());
            check(had_hello == checker.hello().has_value());
            break;
        }
        const CheckedMessage& checked = *result;
        check(checker.hello().has_value());
        check(checker.hello()->version == kProtocolVersion);
        check(had_hello != checked.event.is<Hello>());
        // The answer is there exactly for a probe, and then echoes it.
        const Probe* probe = checked.event.get_if<Probe>();
        check(checked.reply.has_value() == (probe != nullptr));
        if (probe != nullptr) {
            const auto* answer = checked.reply->get_if<ControlMessage::ProbeAnswer>();
            check(answer != nullptr && answer->probe_id == probe->probe_id && answer->probe_sender_us == probe->sender_us &&
                  answer->arrival_us == now);
        }
        if (checked.event.is<StreamConfig>()) {
            last[0] = last[1] = std::nullopt;
            check(checker.next_sequence(Track::Video) == 0 && checker.next_sequence(Track::Sound) == 0);
        }
        if (const CheckedFrame* f = checked.event.get_if<CheckedFrame>()) {
            // Frames only of the latest configuration's epoch, sequences never back.
            check(checker.config().has_value() && f->frame.epoch == checker.config()->epoch);
            const std::size_t t = static_cast<std::size_t>(f->frame.track);
            const std::uint32_t expected = last[t] ? *last[t] + 1 : 0;
            check(f->frame.sequence >= expected);
            check(f->lost_before == f->frame.sequence - expected);
            check(checker.next_sequence(f->frame.track) == f->frame.sequence + 1);
            check(f->arrival_us == now);
            check(f->clock_offset_us == best_clock_offset(checker.clock()));
            last[t] = f->frame.sequence;
            if (f->frame.sequence == 0xFFFFFFFFu) last[t] = std::nullopt;  // the count wraps to 0
        }
        // The sample set stays within its cap and its 30 s window; the best
        // offset is one of the shortest round trips.
        const ClockSamples& clock = checker.clock();
        check(clock.size() <= kMaxClockSamples);
        if (!clock.empty()) {
            const std::uint64_t newest = clock.back().time_us;
            std::uint64_t shortest = clock.front().round_trip_us;
            for (const ClockSample& s : clock) {
                check(s.time_us <= newest && newest - s.time_us <= kClockSampleAgeUs);
                if (s.round_trip_us < shortest) shortest = s.round_trip_us;
            }
            const auto best = best_clock_offset(clock);
            bool found = false;
            for (const ClockSample& s : clock) found = found || (s.round_trip_us == shortest && s.offset_us == *best);
            check(found);
        } else {
            check(!best_clock_offset(clock).has_value());
        }
    }
    return 0;
}
