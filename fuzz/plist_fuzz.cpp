// The property-list reader: whatever it accepts nests at most the bound, and
// written back as a plain document it reads as the same tree.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/usbmux/plist_reader.h"

using corvantine::protocol::kMaxPlistDepth;
using corvantine::protocol::parse_plist;
using corvantine::protocol::PlistValue;

namespace {

// Replaces &, < and > with entity references, so keys and strings written as element text read
// back as the same characters. Quotes are left alone because the writer puts no text in
// attributes.
void escaped(std::string_view text, std::string& out) {
    for (const char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out.push_back(c);
    }
}

// Appends the value as a plain XML plist and returns its nesting depth: a scalar counts 0 and a
// container one more than its deepest child. For example, an array holding a dict that holds a
// string returns 2, since the dict returns 1.
std::size_t write(const PlistValue& value, std::string& out) {
    std::size_t depth = 0;
    switch (value.kind()) {
        case PlistValue::Kind::Dict:
            out += "<dict>";
            // Keys and items are paired by index, so key i is written directly before the value it
            // names.
            for (std::size_t i = 0; i < value.items().size(); ++i) {
                out += "<key>";
                escaped(value.keys()[i], out);
                out += "</key>";
                depth = std::max(depth, write(value.items()[i], out));
            }
            out += "</dict>";
            return depth + 1;
        case PlistValue::Kind::Array:
            out += "<array>";
            for (const auto& item : value.items()) depth = std::max(depth, write(item, out));
            out += "</array>";
            return depth + 1;
        case PlistValue::Kind::String:
            out += "<string>";
            escaped(*value.as_string(), out);
            out += "</string>";
            return 0;
        case PlistValue::Kind::Integer:
            out += "<integer>" + std::to_string(*value.as_integer()) + "</integer>";
            return 0;
        case PlistValue::Kind::Other:
            out += "<true/>";
            return 0;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto value = parse_plist(input);
    if (!value) return 0;
    // The declaration and the plist root wrap the tree so that the same reader accepts the
    // rewritten text as a whole document.
    std::string again = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    // Any tree the reader accepted must nest no deeper than its own bound. The depth written here
    // is that nesting, so a larger value means the bound was not enforced.
    if (write(*value, again) > kMaxPlistDepth) std::abort();
    again += "</plist>";
    const auto reread = parse_plist(again);
    // The rewritten document must be accepted and compare equal to the first tree.
    if (!reread || !(*reread == *value)) std::abort();
    return 0;
}
