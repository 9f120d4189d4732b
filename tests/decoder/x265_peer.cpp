#include "x265_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "support/run_process.h"

namespace corvantine::test {

namespace {

// A fresh folder in the build folder, whose path reads the same to x265 when
// the test is a Windows program under wine.
std::filesystem::path scratch_dir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string path = std::string(CORVANTINE_BUILD_DIR) + "/x265-scratch/" +
                             std::to_string(std::random_device{}()) + "-" + std::to_string(stamp) + "-" +
                             std::to_string(counter.fetch_add(1));
    std::error_code error;
    if (!std::filesystem::create_directories(path, error)) {
        ADD_FAILURE() << "no scratch folder: " << error.message();
    }
    return path;
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(" \t\r");
    const auto b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> split_commas(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) {
        fields.push_back(trim(field));
    }
    return fields;
}

std::vector<std::int32_t> read_list(const std::string& field) {
    std::vector<std::int32_t> pocs;
    std::stringstream in(field);
    std::string word;
    while (in >> word) {
        if (word != "-") pocs.push_back(std::stoi(word));
    }
    return pocs;
}

// A gradient that moves a little every frame, so that x265 codes real references.
Bytes moving_pattern(int width, int height, int frames) {
    Bytes yuv;
    yuv.reserve(static_cast<std::size_t>(width * height * 3 / 2 * frames));
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                yuv.push_back(static_cast<std::uint8_t>((x * 3 + y * 2 + f * 5) & 0xFF));
            }
        }
        for (int i = 0; i < width * height / 2; ++i) {
            yuv.push_back(static_cast<std::uint8_t>(128 + ((i + f) % 16)));
        }
    }
    return yuv;
}

}  // namespace

X265Stream encode_with_x265(int width, int height, int frames, const std::vector<std::string>& options) {
    const auto dir = scratch_dir();
    const auto input = dir / "input.yuv";
    {
        const Bytes yuv = moving_pattern(width, height, frames);
        std::ofstream out(input, std::ios::binary);
        out.write(reinterpret_cast<const char*>(yuv.data()), static_cast<std::streamsize>(yuv.size()));
    }
    std::vector<std::string> argv = {"/usr/bin/x265",          "--input",       input.generic_string(),
                                     "--input-res",   std::to_string(width) + "x" + std::to_string(height),
                                     "--fps",         "30",            "--frames",
                                     std::to_string(frames),           "--preset",
                                     "ultrafast",     "--colorprim",   "bt709",
                                     "--transfer",    "bt709",         "--colormatrix",
                                     "bt709",         "--range",       "limited",
                                     "--no-info",     "--no-progress",     "--csv",         (dir / "frames.csv").generic_string(),
                                     "--csv-log-level", "2",           "--log-level",
                                     "error",         "-o",            (dir / "out.hevc").generic_string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto run = run_process(argv);
    EXPECT_EQ(run.exit_code, 0) << "x265 failed";

    X265Stream stream;
    stream.annex_b = read_file(dir / "out.hevc");
    std::ifstream csv(dir / "frames.csv");
    std::string line;
    std::getline(csv, line);
    const auto header = split_commas(line);
    std::size_t type_col = 0, poc_col = 0, l0_col = 0, l1_col = 0;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == "Type") type_col = i;
        if (header[i] == "POC") poc_col = i;
        if (header[i] == "List 0") l0_col = i;
        if (header[i] == "List 1") l1_col = i;
    }
    while (std::getline(csv, line)) {
        if (line.rfind("Summary", 0) == 0) break;  // the stream's totals follow the pictures
        const auto fields = split_commas(line);
        if (fields.size() <= std::max({type_col, poc_col, l0_col, l1_col})) continue;
        stream.pictures.push_back(
            {fields[type_col], std::stoi(fields[poc_col]), read_list(fields[l0_col]), read_list(fields[l1_col])});
    }
    csv.close();  // Windows removes no file that is still open
    std::filesystem::remove_all(dir);
    return stream;
}

std::vector<Bytes> split_annex_b(const Bytes& s) {
    std::vector<Bytes> units;
    std::size_t i = 0;
    std::size_t start = std::string::npos;
    while (i + 2 < s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                std::size_t end = i;
                while (end > start && s[end - 1] == 0) --end;  // trailing zeros belong to the next start code
                units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start),
                                   s.begin() + static_cast<std::ptrdiff_t>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < s.size()) {
        units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
    }
    return units;
}

AccessUnits group_access_units(const std::vector<Bytes>& units) {
    AccessUnits out;
    std::set<int> seen_sets;
    std::vector<Bytes> current;
    bool has_slice = false;
    for (const auto& unit : units) {
        const int type = (unit[0] >> 1) & 0x3F;
        const bool slice = type <= 21 && !(type >= 10 && type <= 15);
        const bool first_slice = slice && unit.size() > 2 && (unit[2] & 0x80);
        const bool prefix = (type >= 32 && type <= 35) || type == 39;
        if (has_slice && (prefix || first_slice)) {
            out.samples.push_back(std::move(current));
            current.clear();
            has_slice = false;
        }
        if (type >= 32 && type <= 34 && seen_sets.insert(type).second) {
            out.parameter_sets.push_back(unit);
        }
        current.push_back(unit);
        has_slice = has_slice || slice;
    }
    if (!current.empty()) out.samples.push_back(std::move(current));
    return out;
}

std::uint8_t sample_type(const std::vector<Bytes>& units) {
    for (const auto& unit : units) {
        const int type = (unit[0] >> 1) & 0x3F;
        if (type < 32) return static_cast<std::uint8_t>(type);
    }
    return 0xFF;
}

Bytes make_hvcc(const std::vector<Bytes>& parameter_sets, int nal_length_size) {
    Bytes record(23, 0);
    record[0] = 1;
    record[1] = 1;  // Main profile; the decoder reads none of bytes 1 to 20
    record[21] = static_cast<std::uint8_t>(0xFC | (nal_length_size - 1));
    record[22] = static_cast<std::uint8_t>(parameter_sets.size());
    for (const auto& unit : parameter_sets) {
        record.push_back(static_cast<std::uint8_t>(0x80 | ((unit[0] >> 1) & 0x3F)));
        record.push_back(0);
        record.push_back(1);
        record.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
        record.push_back(static_cast<std::uint8_t>(unit.size()));
        record.insert(record.end(), unit.begin(), unit.end());
    }
    return record;
}

Bytes make_sample(const std::vector<Bytes>& units, int nal_length_size) {
    Bytes sample;
    for (const auto& unit : units) {
        for (int i = nal_length_size - 1; i >= 0; --i) {
            sample.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
        }
        sample.insert(sample.end(), unit.begin(), unit.end());
    }
    return sample;
}

std::vector<TracedSet> traced_slice_sets(const Bytes& annex_b) {
    const auto dir = scratch_dir();
    const auto path = dir / "in.hevc";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(annex_b.data()), static_cast<std::streamsize>(annex_b.size()));
    }
    const auto run = run_process({"/bin/sh", "-c",
                                  "/usr/bin/ffmpeg -hide_banner -nostdin -loglevel info -f hevc -i \"$0\" -c copy "
                                  "-bsf:v trace_headers -f null - 2>&1",
                                  path.generic_string()});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(run.exit_code, 0) << "ffmpeg failed";

    static const std::set<std::string> rps_elements = {
        "inter_ref_pic_set_prediction_flag", "delta_idx_minus1",    "delta_rps_sign",
        "abs_delta_rps_minus1",              "used_by_curr_pic_flag", "use_delta_flag",
        "num_negative_pics",                 "num_positive_pics",   "delta_poc_s0_minus1",
        "used_by_curr_pic_s0_flag",          "delta_poc_s1_minus1", "used_by_curr_pic_s1_flag"};
    std::vector<TracedSet> sets;
    bool in_slice = false;
    long rps_start = -1;
    std::int32_t delta = 0;
    bool in_s1 = false;
    for (const auto& line : split_lines(run.output)) {
        if (line.find("] Slice Segment Header") != std::string::npos) {
            in_slice = true;
            rps_start = -1;
            sets.emplace_back();
            continue;
        }
        if (!in_slice) continue;
        // "[trace_headers @ 0x...] 30          num_negative_pics          010 = 1"
        const auto close = line.find("] ");
        const auto equals = line.rfind(" = ");
        if (close == std::string::npos || equals == std::string::npos) continue;
        std::stringstream fields(line.substr(close + 2));
        long position = 0;
        std::string name;
        if (!(fields >> position >> name)) continue;
        const long value = std::stol(line.substr(equals + 3));
        const std::string base = name.substr(0, name.find('['));
        TracedSet& set = sets.back();
        if (base == "short_term_ref_pic_set_sps_flag") {
            rps_start = value == 0 ? position + 1 : -1;
            set.explicit_set = value == 0;
            delta = 0;
            in_s1 = false;
        } else if (rps_start >= 0 && rps_elements.count(base)) {
            if (base == "inter_ref_pic_set_prediction_flag" && value == 1) set.explicit_set = false;
            if (base == "delta_poc_s0_minus1") delta -= static_cast<std::int32_t>(value) + 1;
            if (base == "delta_poc_s1_minus1") {
                if (!in_s1) delta = 0;  // S1 counts up from the picture again
                in_s1 = true;
                delta += static_cast<std::int32_t>(value) + 1;
            }
            if ((base == "used_by_curr_pic_s0_flag" || base == "used_by_curr_pic_s1_flag") && value == 1) {
                set.used_deltas.push_back(delta);
            }
        } else if (rps_start >= 0) {
            set.bits = static_cast<int>(position - rps_start);
            rps_start = -1;
            in_slice = false;
        }
    }
    return sets;
}

}  // namespace corvantine::test
