#pragma once
// Frames dropped on purpose before they are written, to try a receiver's
// handling of loss. Mode 2 drops nothing; an odd mode drops by a fixed period;
// any other even mode drops at random with the xorshift64* generator.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace corvantine::protocol {

struct LossPattern {
    std::uint32_t mode = 2;
    std::uint32_t count = 0;
    std::uint64_t parameter = 0;  // the period in the low half, or the probability as a double's bits
    std::uint64_t seed = 0;
};

inline constexpr std::uint32_t kNoLoss = 2;

class SimulatedLoss {
public:
    // A periodic pattern with a period of 0 is refused.
    static Result<SimulatedLoss, std::string> from(const LossPattern& pattern);

    // Whether the next media entry is dropped; moves the counter or generator.
    bool drop_next();

private:
    explicit SimulatedLoss(const LossPattern& pattern);

    LossPattern pattern_;
    std::uint64_t taken_ = 0;  // periodic mode: media entries taken so far
    std::uint64_t state_ = 1;  // random mode: the generator's state
    double probability_ = 0;
};

}  // namespace corvantine::protocol
