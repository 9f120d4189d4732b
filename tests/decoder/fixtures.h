#pragma once
// The HEVC fixtures that tests/decoder/fixtures/make_fixtures.py encodes at
// build time: streams by x265, MP4 and hvcC by ffmpeg, and the syntax elements
// `ffmpeg -bsf:v trace_headers` printed for each parameter set.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvantine::decoder::test_support {

struct FixtureUnit {
    int type = 0;
    std::vector<std::uint8_t> bytes;  // from the NAL unit header on
    // (element, value) in the order trace_headers printed them, array indices cut.
    std::vector<std::pair<std::string, std::int64_t>> elements;
};

struct FixtureSlice {
    int type = 0;
    std::uint32_t picture = 0;  // 0, 1, ... in decoding order
    std::size_t offset = 0;     // where the unit (header included) lies in Fixture::hevc
    std::size_t size = 0;
    std::vector<std::pair<std::string, std::int64_t>> elements;

    std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& hevc) const {
        return std::span(hevc).subspan(offset, size);
    }
};

struct Fixture {
    std::string name;
    std::uint32_t width = 0, height = 0, frames = 0;
    std::vector<std::uint8_t> hevc;  // Annex B
    std::vector<std::uint8_t> mp4;
    std::vector<std::uint8_t> hvcc;
    std::vector<FixtureUnit> units;  // the parameter sets before the first slice
    std::vector<FixtureSlice> slices;
};

std::string fixtures_dir();
// Every fixture the generator made, by name, sorted.
std::vector<std::string> fixture_names();
Fixture load_fixture(const std::string& name);

}  // namespace corvantine::decoder::test_support
