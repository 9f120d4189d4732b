#pragma once
// x265 streams made at test time, ffmpeg run over files, and a Matroska file
// that carries an hvcC record and length-prefixed samples for ffmpeg to read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "decoder/hevc/sets/sps.h"

namespace corvantine::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the build folder.
std::filesystem::path send_scratch_dir();

Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);

// An SPS unit (from its two-byte header on) as our decoder reads it; a failure fails the test.
decoder::Sps read_with_decoder(const Bytes& unit);

// `frames` frames of ffmpeg's test picture at 128 x 72 encoded by x265 with the options.
Bytes x265_stream(const std::vector<std::string>& options, int frames = 3);

// The stream after ffmpeg's hevc_metadata set BT.709 limited range.
Bytes hevc_metadata_bt709(const Bytes& annex_b);

// (element, value) of every syntax element trace_headers printed for the
// file's first SPS (in the extradata when the container has one).
std::vector<std::pair<std::string, std::int64_t>> traced_first_sps(const std::filesystem::path& file);

// The pictures ffmpeg decodes from the file, raw in the decoder's own format
// (so that a range change alone does not alter the bytes).
std::string ffmpeg_pictures(const std::filesystem::path& file);

// The access units of an Annex-B stream, each in Annex-B form.
std::vector<Bytes> access_units(const Bytes& annex_b);

struct MatroskaSample {
    Bytes data;  // length-prefixed NAL units
    bool key = false;
};

// One HEVC track with the record as its codec private data, 30 pictures a second.
Bytes matroska_file(const Bytes& hvcc, int width, int height, const std::vector<MatroskaSample>& samples);

}  // namespace corvantine::test
