/*
 * Loads a named decoder fixture from the fixture directory: its Annex B stream, its MP4, its hvcC
 * record and a JSON file that describes it. The JSON gives the picture size and frame count. It
 * also gives each parameter set unit as hex with the syntax elements traced for it, and each
 * slice's place in the stream with its traced elements. fixture_names lists the fixtures by their
 * JSON files, so a caller can pass each name to load_fixture.
 */
#include "decoder/fixtures.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvantine::decoder::test_support {
namespace {

std::vector<std::uint8_t> read_fixture_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture file " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads two hex digits per byte, so "4001" gives {0x40, 0x01}. An odd last digit is dropped, and a
// pair that is not hex makes std::stoi throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

std::string fixtures_dir() { return CORVANTINE_DECODER_FIXTURES; }

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    // Files without a .json extension, such as the .hevc and .mp4 files, are skipped. Directory
    // order is unspecified, so the names are sorted below.
    for (const auto& entry : std::filesystem::directory_iterator(fixtures_dir()))
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

Fixture load_fixture(const std::string& name) {
    const std::filesystem::path dir = fixtures_dir();
    Fixture f;
    f.name = name;
    // Each of the four files must exist, or read_fixture_file throws. The json.at calls below also
    // throw on a missing key.
    f.hevc = read_fixture_file(dir / (name + ".hevc"));
    f.mp4 = read_fixture_file(dir / (name + ".mp4"));
    f.hvcc = read_fixture_file(dir / (name + ".hvcc"));
    const auto text = read_fixture_file(dir / (name + ".json"));
    const auto json = nlohmann::json::parse(text.begin(), text.end());
    f.width = json.at("width");
    f.height = json.at("height");
    f.frames = json.at("frames");
    for (const auto& u : json.at("units")) {
        FixtureUnit unit;
        unit.type = u.at("type");
        unit.bytes = from_hex(u.at("hex"));
        for (const auto& e : u.at("elements")) unit.elements.emplace_back(e.at(0), e.at(1));
        f.units.push_back(std::move(unit));
    }
    for (const auto& s : json.at("slices")) {
        FixtureSlice slice;
        slice.type = s.at("type");
        slice.picture = s.at("picture");
        slice.offset = s.at("offset");
        slice.size = s.at("size");
        // Checks the offset first so that the subtraction cannot wrap. With a 100-byte stream,
        // offset 90 and size 20, the test 20 > 10 throws.
        if (slice.offset > f.hevc.size() || slice.size > f.hevc.size() - slice.offset)
            throw std::runtime_error("fixture " + name + " places a slice outside its stream");
        for (const auto& e : s.at("elements")) slice.elements.emplace_back(e.at(0), e.at(1));
        f.slices.push_back(std::move(slice));
    }
    return f;
}

}  // namespace corvantine::decoder::test_support
