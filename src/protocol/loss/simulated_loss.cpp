/*
 * Decides for each media entry whether to drop it, either by a fixed period or by comparing a
 * probability with xorshift64* draws.
 */
#include "protocol/loss/simulated_loss.h"

#include <bit>

namespace corvantine::protocol {

Result<SimulatedLoss, std::string> SimulatedLoss::from(const LossPattern& pattern) {
    // Refusing a zero period keeps drop_next from taking a remainder by zero.
    if (pattern.mode % 2 == 1 && static_cast<std::uint32_t>(pattern.parameter) == 0) {
        return fail(std::string("a periodic loss pattern needs a period above 0"));
    }
    return SimulatedLoss(pattern);
}

// Seed bit 0 is forced so the xorshift state is never zero.
SimulatedLoss::SimulatedLoss(const LossPattern& pattern)
    : pattern_(pattern), state_(pattern.seed | 1), probability_(std::bit_cast<double>(pattern.parameter)) {}

bool SimulatedLoss::drop_next() {
    if (pattern_.mode == kNoLoss) return false;
    if (pattern_.mode % 2 == 1) {
        const std::uint64_t period = static_cast<std::uint32_t>(pattern_.parameter);
        // With period 5 and count 2, entries 0, 1, 5, 6 and so on are dropped.
        const bool drop = taken_ % period < pattern_.count;
        ++taken_;
        return drop;
    }
    std::uint64_t x = state_;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    state_ = x;
    const double u = static_cast<double>((x * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53;
    return probability_ > u;
}

}  // namespace corvantine::protocol
