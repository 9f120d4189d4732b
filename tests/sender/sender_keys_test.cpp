// Mask keys and simulated loss against sequences computed independently in Python.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/loss/simulated_loss.h"
#include "protocol/sender/mask_keys.h"

namespace corvantine::protocol {
namespace {

// Each case lists the keys expected from one seed, in order. The seed 0 and seed 1 cases carry the
// same four keys.
struct MaskCase {
    std::uint64_t seed;
    std::vector<std::uint32_t> keys;  // the low 32 bits, least significant byte first on the wire
};

class MaskKeySequence : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskKeySequence, MatchesTheXorshiftSteps) {
    MaskKeys keys(GetParam().seed);
    for (std::uint32_t expected : GetParam().keys) {
        const WsMaskKey key = keys.next();
        // The expected word is split into bytes, least significant first. For example, 0x40822041
        // becomes {0x41, 0x20, 0x82, 0x40}, so a key matches only if next() yields its bytes in
        // wire order.
        const WsMaskKey wire = {static_cast<std::uint8_t>(expected), static_cast<std::uint8_t>(expected >> 8),
                                static_cast<std::uint8_t>(expected >> 16), static_cast<std::uint8_t>(expected >> 24)};
        EXPECT_EQ(key, wire);
    }
}

// Seed 0 is forced odd, so it gives the same keys as seed 1.
INSTANTIATE_TEST_SUITE_P(Sender, MaskKeySequence,
                         ::testing::Values(MaskCase{0, {0x40822041, 0x0c011441, 0x6e862629, 0x555d8025}},
                                           MaskCase{1, {0x40822041, 0x0c011441, 0x6e862629, 0x555d8025}},
                                           MaskCase{1'000'000, {0x329dec85, 0xd82b561c, 0x44ed07b0, 0x48ad31bf}},
                                           MaskCase{0x123456789abcdef0, {0x29783b0c, 0xaab1887a, 0x7f5db5ea, 0x1c713401}}));

struct LossCase {
    const char* name;
    LossPattern pattern;
    // The test reads exactly drops.size() entries, so the string's length sets how many draws are
    // checked.
    std::string drops;  // '1' for each entry dropped, in order
};

// Builds a pattern with zero first and second fields and the probability's IEEE-754 bit pattern,
// through std::bit_cast, in the third field.
LossPattern random_loss(double probability, std::uint64_t seed) {
    return {0, 0, std::bit_cast<std::uint64_t>(probability), seed};
}

class LossSequence : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossSequence, DropsTheEntriesOfThePattern) {
    auto loss = SimulatedLoss::from(GetParam().pattern);
    ASSERT_TRUE(loss) << loss.error();
    std::string drops;
    for (std::size_t i = 0; i < GetParam().drops.size(); ++i) drops += loss->drop_next() ? '1' : '0';
    EXPECT_EQ(drops, GetParam().drops);
}

// In the periodic cases the first entries of each period are dropped. {1, 1, 3, 0} gives 1, 0, 0,
// repeated. {7, 2, 5, 0} drops two of every five. A third field of (7 << 32) | 3 behaves as period
// 3.
INSTANTIATE_TEST_SUITE_P(
    Sender, LossSequence,
    ::testing::Values(LossCase{"None", {2, 5, 1, 9}, "000000000000"},
                      LossCase{"OneInThree", {1, 1, 3, 0}, "100100100100"},
                      LossCase{"TwoInFiveOtherOddMode", {7, 2, 5, 0}, "110001100011"},
                      LossCase{"PeriodFromTheLowHalfOnly", {1, 1, (7ull << 32) | 3, 0}, "100100100100"},
                      LossCase{"HalfSeed0", random_loss(0.5, 0), "10011000101110001100110110001111"},
                      LossCase{"TenthSeed42", random_loss(0.1, 42), "00000000000101000010000000100010"},
                      LossCase{"NineTenthsSeed7InMode4", {4, 0, std::bit_cast<std::uint64_t>(0.9), 7},
                               "10111111111110110111111111101111"}),
    [](const auto& info) { return std::string(info.param.name); });

// A period of 0 is refused, and so is 1 << 32, whose low 32 bits are zero. This agrees with only
// the low half counting as the period.
TEST(SenderLoss, PeriodicPatternWithoutAPeriodIsRefused) {
    EXPECT_FALSE(SimulatedLoss::from({1, 1, 0, 0}));
    EXPECT_FALSE(SimulatedLoss::from({3, 1, 1ull << 32, 0}));
    EXPECT_TRUE(SimulatedLoss::from({0, 0, 0, 0}));  // random, probability 0
}

}  // namespace
}  // namespace corvantine::protocol
