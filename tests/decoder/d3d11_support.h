#pragma once
// Streams and simulated adapters for the Direct3D 11 decoder tests.

#include <corvantine_platform/video_device.h>
#include <gtest/gtest.h>

#include "fixture_files.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <span>
#include <string>
#include <vector>

namespace corvantine::decoder::test_support {

// One picture of an Annex B stream as a sample of 4-byte length-prefixed units.
struct StreamSample {
    std::vector<std::uint8_t> bytes;
    // The slice units, for the hash the simulated device puts in its bar code.
    std::vector<std::vector<std::uint8_t>> slices;

    std::uint32_t slice_hash() const {
        std::vector<std::span<const std::uint8_t>> units(slices.begin(), slices.end());
        return corvantine_platform::slice_hash(units);
    }
};

// Splits at start codes; a new sample begins with the first unit in front of a
// picture's first slice segment (or with that slice), as an MP4 sample does.
inline std::vector<StreamSample> annex_b_samples(const std::vector<std::uint8_t>& stream) {
    std::vector<std::vector<std::uint8_t>> units;
    std::size_t i = 0, start = std::string::npos;
    while (i + 3 <= stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != std::string::npos) units.emplace_back(stream.begin() + start, stream.begin() + i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) units.emplace_back(stream.begin() + start, stream.end());
    std::vector<StreamSample> samples;
    StreamSample current;
    for (auto& unit : units) {
        while (!unit.empty() && unit.back() == 0) unit.pop_back();
        const int type = (unit[0] >> 1) & 0x3F;
        const bool slice = type < 32;
        // After a picture's slices, a first slice or a unit that comes before
        // a picture (parameter sets, delimiter, prefix SEI) begins the next one.
        const bool leads = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                           (type >= 48 && type <= 55);
        if (((slice && (unit[2] & 0x80)) || leads) && !current.slices.empty()) {
            samples.push_back(std::move(current));
            current = {};
        }
        const auto size = static_cast<std::uint32_t>(unit.size());
        for (int shift = 24; shift >= 0; shift -= 8) current.bytes.push_back(static_cast<std::uint8_t>(size >> shift));
        current.bytes.insert(current.bytes.end(), unit.begin(), unit.end());
        if (slice) current.slices.push_back(unit);
    }
    if (!current.slices.empty()) samples.push_back(std::move(current));
    return samples;
}

// x265's frame log: POC, List 0 and List 1 (as POCs) in encode order.
struct LoggedFrame {
    int poc = 0;
    std::vector<int> list0, list1;
};

inline std::vector<LoggedFrame> x265_log(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // heading
    std::vector<LoggedFrame> frames;
    auto pocs = [](const std::string& field) {
        std::vector<int> out;
        std::istringstream words(field);
        std::string word;
        while (words >> word) {
            if (word != "-") out.push_back(std::stoi(word));
        }
        return out;
    };
    while (std::getline(in, line) && !line.empty()) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) fields.push_back(cell);
        if (fields.size() < 11) break;
        frames.push_back({std::stoi(fields[2]), pocs(fields[9]), pocs(fields[10])});
    }
    return frames;
}

// A machine with these adapters, checked to have released every object at the end.
class SimulatedMachine : public ::testing::Test {
protected:
    ~SimulatedMachine() override { EXPECT_EQ(corvantine_platform::live_objects(), 0); }
    void SetUp() override {
        corvantine_platform::set_adapters({corvantine_platform::hevc_adapter(L"NVIDIA GeForce RTX 4070", {0x1234, 0})});
    }
};

}  // namespace corvantine::decoder::test_support
