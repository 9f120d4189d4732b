#include "hevc_bench_stream.h"

#include <fstream>
#include <iterator>

namespace corvantine::bench {

namespace {

std::vector<Bytes> split_annex_b(const Bytes& s) {
    std::vector<Bytes> units;
    std::size_t start = 0;
    bool open = false;
    for (std::size_t i = 0; i + 2 < s.size();) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (open) {
                std::size_t end = i;
                while (end > start && s[end - 1] == 0) --end;
                units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start),
                                   s.begin() + static_cast<std::ptrdiff_t>(end));
            }
            i += 3;
            start = i;
            open = true;
        } else {
            ++i;
        }
    }
    if (open) units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
    return units;
}

}  // namespace

HevcBenchStream read_hevc_bench_stream(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(in), {}};
    HevcBenchStream b;
    std::vector<Bytes> sets;
    Bytes sample, annex_b;
    bool has_slice = false;
    for (const auto& unit : split_annex_b(file)) {
        const int type = (unit[0] >> 1) & 0x3F;
        const bool first_slice = type < 32 && unit.size() > 2 && (unit[2] & 0x80);
        if (has_slice && (type >= 32 || first_slice)) {
            b.samples.push_back(std::move(sample));
            b.annex_b.push_back(std::move(annex_b));
            sample.clear();
            annex_b.clear();
            has_slice = false;
        }
        // The stream's first VPS, SPS and PPS, in that order, go into the record.
        if (type == 32 + static_cast<int>(sets.size()) && sets.size() < 3) sets.push_back(unit);
        for (int i = 3; i >= 0; --i) sample.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
        sample.insert(sample.end(), unit.begin(), unit.end());
        annex_b.insert(annex_b.end(), {0, 0, 0, 1});
        annex_b.insert(annex_b.end(), unit.begin(), unit.end());
        has_slice = has_slice || type < 32;
    }
    if (!sample.empty()) {
        b.samples.push_back(std::move(sample));
        b.annex_b.push_back(std::move(annex_b));
    }
    b.record = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF,
                static_cast<std::uint8_t>(sets.size())};
    for (const auto& unit : sets) {
        b.record.insert(b.record.end(), {static_cast<std::uint8_t>(0x80 | ((unit[0] >> 1) & 0x3F)), 0, 1,
                                         static_cast<std::uint8_t>(unit.size() >> 8),
                                         static_cast<std::uint8_t>(unit.size())});
        b.record.insert(b.record.end(), unit.begin(), unit.end());
    }
    return b;
}

}  // namespace corvantine::bench
