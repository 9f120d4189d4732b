#include "protocol/check/clock_samples.h"

namespace corvantine::protocol {

std::optional<ClockSample> add_clock_sample(ClockSamples& samples, std::uint64_t sent_us, std::uint64_t local_us,
                                            std::uint64_t received_us) {
    if (received_us < sent_us) return std::nullopt;
    const std::uint64_t round_trip = received_us - sent_us;
    // sent + round_trip / 2 lies between sent and received, so it cannot wrap;
    // the difference is taken modulo 2^64 and read as signed.
    const std::uint64_t midpoint = sent_us + round_trip / 2;
    const ClockSample sample{local_us, round_trip, static_cast<std::int64_t>(local_us - midpoint)};
    samples.push_back(sample);
    while (samples.size() > kMaxClockSamples) samples.pop_front();
    // Written as a difference so that times near the top of the range do not wrap.
    while (!samples.empty() && local_us > samples.front().time_us &&
           local_us - samples.front().time_us > kClockSampleAgeUs) {
        samples.pop_front();
    }
    return sample;
}

std::optional<std::int64_t> best_clock_offset(const ClockSamples& samples) {
    const ClockSample* best = nullptr;
    for (const ClockSample& sample : samples) {
        if (best == nullptr || sample.round_trip_us < best->round_trip_us) best = &sample;
    }
    if (best == nullptr) return std::nullopt;
    return best->offset_us;
}

}  // namespace corvantine::protocol
