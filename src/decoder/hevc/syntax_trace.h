#pragma once
// A record of the named syntax elements one NAL unit delivered, for diagnosis.

#include <cstdint>
#include <vector>

namespace corvantine::decoder {

struct SyntaxEntry {
    const char* name;  // static string: the H.265 syntax element
    std::int64_t value;
};

struct SyntaxTrace {
    std::vector<SyntaxEntry> entries;
};

}  // namespace corvantine::decoder
