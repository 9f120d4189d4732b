/*
 * Builds fixture paths from two directories fixed at compile time, and reads a whole file's bytes
 * for a test.
 */
#pragma once
// The decoder tests' fixture files: where they are and their bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvantine::decoder::test_support {

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // This check is non-fatal, so a missing file gives an empty vector and the test carries on.
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string decoding_fixture(const std::string& name) { return std::string(CORVANTINE_DECODING_FIXTURES) + "/" + name; }
inline std::string decoder_fixture(const std::string& name) { return std::string(CORVANTINE_DECODER_FIXTURES) + "/" + name; }

}  // namespace corvantine::decoder::test_support
