// One SPS or PPS NAL unit, header included, read with and without any_size.
// An accepted set must meet every bound the checks promise, sit in the table
// under its own id, hold the values the bit reader delivered, and read the
// same both ways when both accept it; a refused set leaves the table empty.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "decoder/hevc/nal_unit.h"
#include "decoder/hevc/sets/parameter_set.h"
#include "support/hevc_checks.h"

using namespace corvantine::decoder;
using corvantine::fuzz::require;

namespace {

struct Reading {
    ParameterSetTable table;
    std::optional<DecodeError> error;
};

Reading read_once(std::span<const std::uint8_t> unit, std::uint8_t type, bool any_size) {
    Reading reading;
    SyntaxTrace trace;
    BitReader reader(unit, &trace);
    if (!read_nal_header(reader)) std::abort();  // read once already
    auto result = accept_parameter_set(reading.table, type, reader, any_size);
    if (!result) {
        reading.error = result.error();
        require(!describe_for_camera(result.error()).empty() && !result.error().fmt().empty());
        require(corvantine::fuzz::stored_sets(reading.table) == 0);
        return reading;
    }
    require(corvantine::fuzz::stored_sets(reading.table) == 1);
    corvantine::fuzz::check_table(reading.table, any_size);
    for (const auto& sps : reading.table.sps)
        if (sps) corvantine::fuzz::check_sps_against_trace(*sps, trace);
    for (const auto& pps : reading.table.pps)
        if (pps) corvantine::fuzz::check_pps_against_trace(*pps, trace);
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> unit(data, size);
    BitReader header_reader(unit);
    auto header = read_nal_header(header_reader);
    if (!header) return 0;
    // Both readers on every unit, whatever its type says.
    const std::uint8_t type = header->nal_unit_type % 2 ? nal_type::SPS_NUT : nal_type::PPS_NUT;
    const Reading any = read_once(unit, type, true);
    const Reading exact = read_once(unit, type, false);

    if (type == nal_type::PPS_NUT) {
        // The size rule is the SPS's alone.
        require(any.error.has_value() == exact.error.has_value());
        if (any.error) require(*any.error == *exact.error);
        return 0;
    }
    if (!exact.error) {
        // Accepted at 1920 x 1080 only, so accepted at any size, as the same set.
        require(!any.error);
        const Sps* a = nullptr;
        const Sps* b = nullptr;
        for (std::size_t id = 0; id < 16; ++id) {
            if (any.table.sps[id]) a = any.table.sps[id].get();
            if (exact.table.sps[id]) b = exact.table.sps[id].get();
        }
        require(a && b && a->sps_seq_parameter_set_id == b->sps_seq_parameter_set_id);
        require(a->visible_width == b->visible_width && a->visible_height == b->visible_height);
        require(a->short_term_sets.size() == b->short_term_sets.size());
    } else if (!any.error) {
        // Only the size can refuse what any size accepts.
        require(exact.error->is_fault() && exact.error->fault() == StreamFault::of(StreamFaultKind::size));
    } else {
        // A set both refuse is refused for the same reason, unless size came first.
        require(*any.error == *exact.error ||
                (exact.error->is_fault() && exact.error->fault() == StreamFault::of(StreamFaultKind::size)));
    }
    return 0;
}
