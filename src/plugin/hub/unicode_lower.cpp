#include "plugin/hub/unicode_lower.h"

#include <algorithm>
#include <vector>

#include "plugin/hub/code_points.h"

namespace corvantine::plugin {

namespace {

using unicode::CodeRange;
using unicode::LowerMapping;

bool in_ranges(const CodeRange* ranges, std::size_t count, char32_t c) {
    const CodeRange* end = ranges + count;
    const CodeRange* found =
        std::upper_bound(ranges, end, c, [](char32_t value, const CodeRange& r) { return value < r.first; });
    return found != ranges && c <= (found - 1)->last;
}

bool is_cased(char32_t c) { return in_ranges(unicode::kCasedRanges, unicode::kCasedRangeCount, c); }

bool is_case_ignorable(char32_t c) {
    return in_ranges(unicode::kCaseIgnorableRanges, unicode::kCaseIgnorableRangeCount, c);
}

// A capital sigma at `i` ends a word: a cased letter before it, none after it,
// case-ignorable characters skipped on both sides.
bool is_final_sigma(const std::vector<char32_t>& text, std::size_t i) {
    bool cased_before = false;
    for (std::size_t j = i; j-- > 0;) {
        if (is_case_ignorable(text[j])) continue;
        cased_before = is_cased(text[j]);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t j = i + 1; j < text.size(); ++j) {
        if (is_case_ignorable(text[j])) continue;
        return !is_cased(text[j]);
    }
    return true;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
    std::vector<char32_t> points;
    points.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) points.push_back(next_code_point(text, at));
    const LowerMapping* begin = unicode::kLowerMappings;
    const LowerMapping* end = begin + unicode::kLowerMappingCount;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const char32_t c = points[i];
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            continue;
        }
        if (c == U'\u03A3') {
            append_code_point(out, is_final_sigma(points, i) ? U'\u03C2' : U'\u03C3');
            continue;
        }
        const LowerMapping* found =
            std::lower_bound(begin, end, c, [](const LowerMapping& m, char32_t value) { return m.from < value; });
        if (found == end || found->from != c) {
            append_code_point(out, c);
            continue;
        }
        append_code_point(out, found->first);
        if (found->second != 0) append_code_point(out, found->second);
    }
    return out;
}

}  // namespace corvantine::plugin
