// HEVC decoder configuration records, and the parameter sets they carry. A
// second walk of the record's arrays, written here, must agree with the reader
// on accepting it and on every VPS, SPS and PPS unit it gives: the same bytes
// of the record, in record order, as many of each type as the arrays hold.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "decoder/hevc/hvcc.h"
#include "decoder/hevc/nal_unit.h"
#include "decoder/hevc/sets/parameter_set.h"
#include "support/hevc_checks.h"

using namespace corvantine::decoder;
using corvantine::fuzz::require;

namespace {

struct Unit {
    unsigned array_type;
    std::size_t offset;
    std::size_t length;
};

// Every unit of every array, kept or not; nothing when an array or unit runs
// past the record.
std::optional<std::vector<Unit>> walk(std::span<const std::uint8_t> record) {
    if (record.size() < 23 || record[0] != 1) return std::nullopt;
    std::vector<Unit> units;
    std::size_t at = 23;
    auto has = [&](std::size_t n) { return at <= record.size() && record.size() - at >= n; };
    for (unsigned array = 0; array < record[22]; ++array) {
        if (!has(3)) return std::nullopt;
        const unsigned type = record[at] & 0x3F;
        const unsigned count = record[at + 1] * 256u + record[at + 2];
        at += 3;
        for (unsigned n = 0; n < count; ++n) {
            if (!has(2)) return std::nullopt;
            const std::size_t length = record[at] * 256u + record[at + 1];
            at += 2;
            if (!has(length)) return std::nullopt;
            units.push_back({type, at, length});
            at += length;
        }
    }
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> record(data, size);
    auto contents = read_hvcc(record);
    const auto walked = walk(record);
    require(contents.has_value() == walked.has_value());
    if (!contents) {
        require(contents.error().fmt() == "not an hvcC record");
        return 0;
    }
    require(contents->nal_length_size == (record[21] & 3) + 1);

    std::vector<Unit> kept;
    std::array<std::size_t, 64> walked_per_type{};
    for (const Unit& unit : *walked) {
        if (unit.array_type < 32 || unit.array_type > 34) continue;
        kept.push_back(unit);
        ++walked_per_type[unit.array_type];
    }
    require(contents->units.size() == kept.size());
    std::size_t end_of_last = 23;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto unit = contents->units[i];
        // Inside the record, after the previous unit and its own length field.
        require(unit.size() == kept[i].length);
        require(unit.data() >= data && unit.data() + unit.size() <= data + size);
        const auto offset = static_cast<std::size_t>(unit.data() - data);
        require(offset == kept[i].offset && offset >= end_of_last + 2);
        require(record[offset - 2] * 256u + record[offset - 1] == unit.size());
        end_of_last = offset + unit.size();
    }
    // As many units of each type as the arrays of that type hold.
    // Every unit starts at its own offset: two bytes of length come before each.
    std::vector<const Unit*> at_offset(size + 1, nullptr);
    for (const Unit& any : *walked) at_offset[any.offset] = &any;
    std::array<std::size_t, 64> read_per_type{};
    for (const auto unit : contents->units) {
        const Unit* found = at_offset[static_cast<std::size_t>(unit.data() - data)];
        require(found && found->length == unit.size());
        ++read_per_type[found->array_type];
    }
    require(read_per_type == walked_per_type);

    ParameterSetTable table;
    for (auto unit : contents->units) {
        BitReader reader(unit);
        auto header = read_nal_header(reader);
        if (!header || classify_nal_unit(*header) != NalClass::parameter_set) continue;
        const std::size_t before = corvantine::fuzz::stored_sets(table);
        auto accepted = accept_parameter_set(table, header->nal_unit_type, reader, true);
        if (!accepted) {
            require(!accepted.error().fmt().empty());
            require(corvantine::fuzz::stored_sets(table) == before);
        } else {
            require(corvantine::fuzz::stored_sets(table) >= std::max<std::size_t>(before, 1));
        }
    }
    corvantine::fuzz::check_table(table, true);
    return 0;
}
