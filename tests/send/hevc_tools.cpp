/*
 * Builds and inspects HEVC test material by running ffmpeg and x265 through run_process, each
 * helper in its own folder from send_scratch_dir so that concurrent runs never share files.
 * x265_stream makes raw pictures with ffmpeg's lavfi source and then encodes them, while the other
 * helpers rewrite colour fields, parse the trace_headers log or decode to raw bytes. access_units
 * splits an Annex-B stream locally, and matroska_file wraps an hvcC record and samples in a
 * minimal Matroska file built with the anonymous-namespace element writers. Tool failures are
 * reported with EXPECT, so the test fails but each helper still returns whatever it read.
 */
#include "send/hevc_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "decoder/hevc/bit_reader.h"
#include "support/run_process.h"

namespace corvantine::test {

namespace {

constexpr int kWidth = 128;
constexpr int kHeight = 72;

// Writes the ID big-endian without leading zero bytes, so 0x1A45DFA3 takes four bytes and 0xAE
// takes one; the shift == 0 case keeps one byte even for an ID of 0.
void put_id(Bytes& out, std::uint32_t id) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        if ((id >> shift) != 0 || shift == 0) out.push_back(static_cast<std::uint8_t>(id >> shift));
    }
}

// An element with an 8-byte size.
void element(Bytes& out, std::uint32_t id, const Bytes& body) {
    put_id(out, id);
    // The size is always an 8-byte EBML number: a first byte of 0x01 marks that width, and the
    // seven bytes from shift 48 down hold body.size() big-endian.
    out.push_back(0x01);
    for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(body.size() >> shift));
    out.insert(out.end(), body.begin(), body.end());
}

void uint_element(Bytes& out, std::uint32_t id, std::uint64_t value) {
    Bytes body;
    for (int shift = 56; shift >= 0; shift -= 8) {
        // Gives the shortest big-endian form; !body.empty() keeps inner zero bytes, so 1'000'000
        // (0x0F4240) becomes 0F 42 40 and a value of 0 becomes a single 00.
        if ((value >> shift) != 0 || shift == 0 || !body.empty()) body.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    element(out, id, body);
}

void text_element(Bytes& out, std::uint32_t id, const std::string& text) {
    element(out, id, Bytes(text.begin(), text.end()));
}

}  // namespace

// Under the build folder, written with forward slashes where Linux programs read
// it: the same folder to the test and to x265 and ffmpeg, also under wine.
std::filesystem::path send_scratch_dir() {
    // The random number, the clock stamp and the counter together keep names distinct between
    // calls within a process and between test processes.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::filesystem::path path = std::filesystem::path(CORVANTINE_BUILD_DIR) / "send-scratch" /
                                       (std::to_string(std::random_device{}()) + "-" + std::to_string(stamp) + "-" +
                                        std::to_string(counter.fetch_add(1)));
    std::filesystem::create_directories(path);
    return path;
}

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

decoder::Sps read_with_decoder(const Bytes& unit) {
    // subspan(2) skips the two-byte NAL header, so the unit must hold at least those two bytes.
    decoder::BitReader reader(std::span<const std::uint8_t>(unit).subspan(2));
    auto sps = decoder::read_sps(reader);
    EXPECT_TRUE(sps) << "our decoder cannot read the SPS";
    // On failure it returns a default Sps so the caller can go on; the EXPECT has already failed
    // the test.
    return sps ? *sps : decoder::Sps{};
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes x265_stream(const std::vector<std::string>& options, int frames) {
    const auto dir = send_scratch_dir();
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    // The raw file has no header, which is why x265 is given the size, rate and frame count again
    // below.
    const auto made = run_process({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30",
                                   "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-f", "rawvideo", "-y",
                                   (dir / "in.yuv").generic_string()});
    EXPECT_EQ(made.exit_code, 0) << "ffmpeg made no pictures";
    std::vector<std::string> argv = {"/usr/bin/x265", "--input", (dir / "in.yuv").generic_string(), "--input-res", size,
                                     "--fps", "30", "--frames", std::to_string(frames), "--preset", "ultrafast",
                                     "--log-level", "error", "--no-info", "--no-progress"};
    // Caller options come after the defaults, and the output path comes last.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", (dir / "out.hevc").generic_string()});
    EXPECT_EQ(run_process(argv).exit_code, 0) << "x265 failed";
    return read_bytes(dir / "out.hevc");
}

Bytes hevc_metadata_bt709(const Bytes& annex_b) {
    const auto dir = send_scratch_dir();
    write_bytes(dir / "in.hevc", annex_b);
    // Stream copy with the bitstream filter rewrites only the colour description and range flag,
    // without re-encoding the pictures.
    const auto run = run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", (dir / "in.hevc").generic_string(), "-c", "copy",
                                  "-bsf:v",
                                  "hevc_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1:"
                                  "video_full_range_flag=0",
                                  "-f", "hevc", "-y", (dir / "out.hevc").generic_string()});
    EXPECT_EQ(run.exit_code, 0) << "hevc_metadata failed";
    return read_bytes(dir / "out.hevc");
}

std::vector<std::pair<std::string, std::int64_t>> traced_first_sps(const std::filesystem::path& file) {
    // The shell merges ffmpeg's stderr, where the trace goes, into the captured output.
    const auto run = run_process({"/bin/sh", "-c",
                                  "/usr/bin/ffmpeg -hide_banner -v trace -i '" + file.generic_string() +
                                      "' -c:v copy -bsf:v trace_headers -f null - 2>&1"});
    std::vector<std::pair<std::string, std::int64_t>> elements;
    bool in_sps = false;
    for (const std::string& line : split_lines(run.output)) {
        // "[trace_headers @ 0x...] 204   name[i]   0101 = 5"
        const auto at = line.find("[trace_headers @ ");
        const auto close = at == std::string::npos ? at : line.find("] ", at);
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string position, raw_name, bits, equals;
        std::int64_t value = 0;
        // Keeps only lines with a numeric position, a name, bits, "=" and an integer value; other
        // log lines are skipped.
        if (!(fields >> position >> raw_name >> bits >> equals >> value) || equals != "=" ||
            position.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string name;
        int depth = 0;
        // Drops bracketed subscripts, nested ones included: "name[i]" gives "name" and "a[i][j]"
        // gives "a".
        for (char c : raw_name) {
            if (c == '[') ++depth;
            if (depth == 0) name += c;
            if (c == ']') --depth;
        }
        // Collection starts at the first nal_unit_type equal to 33 (SPS), including that element,
        // and stops at the next nal_unit_type, so a stream without an SPS yields an empty list.
        if (name == "nal_unit_type") {
            if (in_sps) break;
            in_sps = value == 33;
        }
        if (in_sps) elements.emplace_back(name, value);
    }
    return elements;
}

std::string ffmpeg_pictures(const std::filesystem::path& file) {
    // passthrough keeps each decoded frame as it is, without duplicating or dropping frames to fit
    // a rate.
    const auto run = run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file.generic_string(), "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"});
    EXPECT_EQ(run.exit_code, 0) << "ffmpeg did not decode " << file;
    return run.output;
}

std::vector<Bytes> access_units(const Bytes& s) {
    std::vector<Bytes> units;
    // Splits on three-byte start codes and drops any bytes before the first; each unit excludes
    // its start code, and the last one runs to the end of the stream.
    for (std::size_t i = 0; i + 2 < s.size();) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            std::size_t end = i + 3;
            while (end + 2 < s.size() && !(s[end] == 0 && s[end + 1] == 0 && s[end + 2] == 1)) ++end;
            if (end + 2 >= s.size()) end = s.size();
            units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(i + 3), s.begin() + static_cast<std::ptrdiff_t>(end));
            i = end;
        } else {
            ++i;
        }
    }
    std::vector<Bytes> out;
    bool has_slice = false;
    for (Bytes& unit : units) {
        while (unit.size() > 2 && unit.back() == 0) unit.pop_back();
        const int type = (unit[0] >> 1) & 0x3F;
        const bool slice = type < 32;
        // Parameter sets and AUD (types 32–35), prefix SEI (39), and a slice whose
        // first_slice_segment_in_pic_flag (the top bit after the header) is set may each open a
        // new access unit.
        const bool prefix = (type >= 32 && type <= 35) || type == 39 || (slice && (unit[2] & 0x80));
        // A new unit opens only after a slice: VPS SPS PPS slice(first) slice slice(first) gives
        // [VPS SPS PPS slice slice] and [slice(first)].
        if (out.empty() || (has_slice && prefix)) {
            out.emplace_back();
            has_slice = false;
        }
        // Every NAL unit is written back with a four-byte start code.
        out.back().insert(out.back().end(), {0, 0, 0, 1});
        out.back().insert(out.back().end(), unit.begin(), unit.end());
        has_slice = has_slice || slice;
    }
    return out;
}

Bytes matroska_file(const Bytes& hvcc, int width, int height, const std::vector<MatroskaSample>& samples) {
    Bytes file;
    Bytes header;
    uint_element(header, 0x4286, 1);
    uint_element(header, 0x42F7, 1);
    uint_element(header, 0x42F2, 4);
    uint_element(header, 0x42F3, 8);
    text_element(header, 0x4282, "matroska");
    uint_element(header, 0x4287, 4);
    uint_element(header, 0x4285, 2);
    element(file, 0x1A45DFA3, header);

    Bytes info;
    uint_element(info, 0x2AD7B1, 1'000'000);  // milliseconds
    Bytes video;
    uint_element(video, 0xB0, static_cast<std::uint64_t>(width));
    uint_element(video, 0xBA, static_cast<std::uint64_t>(height));
    Bytes track;
    // Track number 1, UID 1 and type 1 (video); the codec private data holds the hvcC record
    // unchanged.
    uint_element(track, 0xD7, 1);
    uint_element(track, 0x73C5, 1);
    uint_element(track, 0x83, 1);
    text_element(track, 0x86, "V_MPEGH/ISO/HEVC");
    element(track, 0x63A2, hvcc);
    element(track, 0xE0, video);
    Bytes tracks;
    element(tracks, 0xAE, track);
    Bytes cluster;
    // A single cluster with timestamp 0 holds every sample as a SimpleBlock.
    uint_element(cluster, 0xE7, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Frame 1 gives 33 and frame 3 gives 100; the block time is a signed 16-bit offset, so
        // values stay in range only up to frame 983.
        const int time = static_cast<int>(i * 1000 / 30);
        // 0x81 is track number 1 written as a one-byte EBML number, followed by the time
        // big-endian and flags with 0x80 for a keyframe.
        Bytes block = {0x81, static_cast<std::uint8_t>(time >> 8), static_cast<std::uint8_t>(time),
                       static_cast<std::uint8_t>(samples[i].key ? 0x80 : 0x00)};
        block.insert(block.end(), samples[i].data.begin(), samples[i].data.end());
        element(cluster, 0xA3, block);
    }
    Bytes segment;
    element(segment, 0x1549A966, info);
    element(segment, 0x1654AE6B, tracks);
    element(segment, 0x1F43B675, cluster);
    // The segment holds only Info, Tracks and the cluster, with no seek head or cues.
    element(file, 0x18538067, segment);
    return file;
}

}  // namespace corvantine::test
