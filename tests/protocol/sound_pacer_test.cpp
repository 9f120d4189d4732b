// Sound placement at 48 kHz: chunks of 1,024 samples (21,333,333 ns) placed
// end to end, with the snap, the silence and cut of larger differences, the
// drop of a chunk that lies wholly under placed sound, and the resync.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/pacing/sound_pacer.h"

namespace corvantine::protocol {
namespace {

struct Chunk {
    std::uint64_t ts;
    std::uint64_t samples;
    SoundPlacement placement;
    std::optional<std::uint64_t> next_after;
};

struct Scenario {
    std::string name;
    std::uint32_t rate;
    std::vector<Chunk> chunks;
};

SoundPlacement placed(std::uint64_t ts, std::uint64_t pad = 0, std::uint64_t trim = 0) {
    return {true, ts, pad, trim};
}
const SoundPlacement dropped{};

class PaceSound : public testing::TestWithParam<Scenario> {};

TEST_P(PaceSound, PlacesEachChunkAndMovesTheExpectedStart) {
    SoundPacer pacer(GetParam().rate);
    int index = 0;
    for (const Chunk& chunk : GetParam().chunks) {
        EXPECT_EQ(pace_sound(pacer, chunk.ts, chunk.samples), chunk.placement) << "chunk " << index;
        EXPECT_EQ(pacer.next_ns, chunk.next_after) << "chunk " << index;
        ++index;
    }
}

constexpr std::uint64_t kFirst = 1'000'000'000;
constexpr std::uint64_t kNext = 1'021'333'333;  // 1e9 + 1,024 x 1e9 / 48,000, the remainder dropped

INSTANTIATE_TEST_SUITE_P(
    At48kHz, PaceSound,
    testing::Values(
        Scenario{"first_chunk_at_its_stamp", 48'000, {{kFirst, 1'024, placed(kFirst), kNext}}},
        Scenario{"ten_ms_late_snaps",
                 48'000,
                 {{kFirst, 1'024, placed(kFirst), kNext}, {1'031'333'333, 1'024, placed(kNext), 1'042'666'666}}},
        Scenario{"twenty_ms_either_way_still_snaps",
                 48'000,
                 {{kFirst, 1'024, placed(kFirst), kNext},
                  {kNext + 20'000'000, 1'024, placed(kNext), 1'042'666'666},
                  {1'042'666'666 - 20'000'000, 1'024, placed(1'042'666'666), 1'063'999'999}}},
        Scenario{"hundred_ms_late_pads_4800",
                 48'000,
                 {{kFirst, 1'024, placed(kFirst), kNext},
                  {1'121'333'333, 1'024, placed(kNext, 4'800), 1'142'666'666}}},
        Scenario{"just_past_the_snap_pads_960",
                 48'000,
                 {{kFirst, 1'024, placed(kFirst), kNext}, {kNext + 20'000'001, 1'024, placed(kNext, 960), 1'062'666'666}}},
        Scenario{"four_hundred_ms_early_drops_and_keeps_the_state",
                 48'000,
                 {{kFirst, 1'024, placed(kFirst), kNext},
                  {621'333'333, 1'024, dropped, kNext},
                  {kNext, 1'024, placed(kNext), 1'042'666'666}}},
        Scenario{"repeated_chunk_lies_wholly_under_the_first",
                 48'000,
                 {{kFirst, 1'024, placed(kFirst), kNext}, {kFirst, 1'024, dropped, kNext}}},
        Scenario{"overlap_shorter_than_the_chunk_is_cut",
                 48'000,
                 {{kFirst, 1'024, placed(kFirst), kNext},
                  {kFirst, 1'025, placed(kNext, 0, 1'024), 1'021'354'166},
                  {1'021'354'166 - 30'000'000, 2'048, placed(1'021'354'166, 0, 1'440), 1'034'020'832}}},
        Scenario{"six_hundred_ms_late_resyncs",
                 48'000,
                 {{kFirst, 1'024, placed(kFirst), kNext}, {1'621'333'333, 1'024, placed(1'621'333'333), 1'642'666'666}}},
        Scenario{"half_a_second_either_way_resyncs_just_below_it_pads",
                 48'000,
                 {{kFirst, 1'024, placed(kFirst), kNext},
                  {kNext + 499'999'999, 1'024, placed(kNext, 24'000), 1'542'666'666},
                  {1'542'666'666 - 500'000'000, 1'024, placed(1'042'666'666), 1'063'999'999}}},
        Scenario{"at_44100_hz", 44'100,
                 {{0, 1'024, placed(0), 23'219'954}, {23'219'954 + 50'000'000, 1'024, placed(23'219'954, 2'205), 96'439'908}}}),
    [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace corvantine::protocol
