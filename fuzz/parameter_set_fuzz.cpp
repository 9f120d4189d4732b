// One SPS or PPS NAL unit, header included, read with and without any_size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "decoder/hevc/nal_unit.h"
#include "decoder/hevc/sets/parameter_set.h"

using namespace corvantine::decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (bool any_size : {true, false}) {
        SyntaxTrace trace;
        BitReader reader(std::span(data, size), &trace);
        auto header = read_nal_header(reader);
        if (!header) return 0;
        // Both readers on every unit, whatever its type says.
        const std::uint8_t type = header->nal_unit_type % 2 ? nal_type::SPS_NUT : nal_type::PPS_NUT;
        ParameterSetTable table;
        auto result = accept_parameter_set(table, type, reader, any_size);
        if (!result) {
            std::string text = describe_for_camera(result.error()) + result.error().fmt();
            if (text.empty()) __builtin_trap();
        } else if (type == nal_type::SPS_NUT) {
            for (const auto& sps : table.sps) {
                if (!sps) continue;
                if (sps->visible_width == 0 || sps->pic_width_in_luma_samples > 16384) __builtin_trap();
                for (const auto& set : sps->short_term_sets)
                    if (set.count > 15) __builtin_trap();
            }
        }
    }
    return 0;
}
