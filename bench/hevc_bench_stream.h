#pragma once
// An x265 stream made at build time, read for the benchmarks as a camera sends
// it: the decoder configuration record and one length-prefixed sample per picture.

#include <cstdint>
#include <vector>

namespace corvantine::bench {

using Bytes = std::vector<std::uint8_t>;

struct HevcBenchStream {
    Bytes record;                // from the stream's first VPS, SPS and PPS
    std::vector<Bytes> samples;  // length-prefixed NAL units, one picture each
    std::vector<Bytes> annex_b;  // the same pictures behind start codes
};

// The Annex B file at path, split into pictures.
HevcBenchStream read_hevc_bench_stream(const char* path);

}  // namespace corvantine::bench
