#pragma once
// Full Unicode lower-casing (special mappings and the final sigma included),
// for sort keys that must not depend on the computer's locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantine::plugin {

std::string to_lower_full(std::string_view text);

namespace unicode {

// A code point and its lower case of one or two code points (second 0 when one).
struct LowerMapping {
    char32_t from;
    char32_t first;
    char32_t second;
};

struct CodeRange {
    char32_t first;
    char32_t last;
};

extern const LowerMapping kLowerMappings[];
extern const std::size_t kLowerMappingCount;
extern const CodeRange kCasedRanges[];
extern const std::size_t kCasedRangeCount;
extern const CodeRange kCaseIgnorableRanges[];
extern const std::size_t kCaseIgnorableRangeCount;

}  // namespace unicode

}  // namespace corvantine::plugin
