// HEVC decoder configuration records, and the parameter sets they carry.

#include <cstddef>
#include <cstdint>
#include <span>

#include "decoder/hevc/hvcc.h"
#include "decoder/hevc/nal_unit.h"
#include "decoder/hevc/sets/parameter_set.h"

using namespace corvantine::decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto contents = read_hvcc(std::span(data, size));
    if (!contents) return 0;
    ParameterSetTable table;
    for (auto unit : contents->units) {
        BitReader reader(unit);
        auto header = read_nal_header(reader);
        if (!header || classify_nal_unit(*header) != NalClass::parameter_set) continue;
        (void)accept_parameter_set(table, header->nal_unit_type, reader, true);
    }
    return 0;
}
