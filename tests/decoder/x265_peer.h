#pragma once
// Streams made by x265 for the decoder's tests, with what x265 says about every
// picture, and the bit counts that ffmpeg's trace_headers shows.

#include <cstdint>
#include <string>
#include <vector>

namespace corvantine::test {

using Bytes = std::vector<std::uint8_t>;

struct X265Picture {
    std::string type;  // "I-SLICE", "P-SLICE", "B-SLICE" or "b-SLICE"
    std::int32_t poc = 0;
    std::vector<std::int32_t> list0;
    std::vector<std::int32_t> list1;
};

struct X265Stream {
    Bytes annex_b;
    std::vector<X265Picture> pictures;  // in decoding order
};

// Encodes `frames` frames of a moving pattern at width x height with BT.709 marking,
// the given extra x265 options added.
X265Stream encode_with_x265(int width, int height, int frames, const std::vector<std::string>& options);

// The NAL units of an Annex B stream, each from its header to its end.
std::vector<Bytes> split_annex_b(const Bytes& stream);

struct AccessUnits {
    std::vector<Bytes> parameter_sets;  // the first VPS, SPS and PPS units
    std::vector<std::vector<Bytes>> samples;  // the units of each picture, in order
};

// Groups units into pictures as a camera's samples carry them: a new picture at a
// parameter set, SEI or delimiter after a slice, or at a first slice segment.
AccessUnits group_access_units(const std::vector<Bytes>& units);

// The NAL unit type of a picture's first slice unit (0xFF: it has none).
std::uint8_t sample_type(const std::vector<Bytes>& units);

// An hvcC record holding the given parameter-set units.
Bytes make_hvcc(const std::vector<Bytes>& parameter_sets, int nal_length_size = 4);

// The units behind big-endian lengths.
Bytes make_sample(const std::vector<Bytes>& units, int nal_length_size = 4);

// One slice segment header's st_ref_pic_set as ffmpeg's trace_headers shows it.
struct TracedSet {
    int bits = -1;  // -1 where the set is not coded in the header
    bool explicit_set = false;
    // For an explicit set: the deltas of the entries marked used by the picture.
    std::vector<std::int32_t> used_deltas;
};

// One entry per slice segment header, in stream order.
std::vector<TracedSet> traced_slice_sets(const Bytes& annex_b);

}  // namespace corvantine::test
