#include "protocol/usbmux/plist_reader.h"

#include <cstdint>
#include <limits>
#include <string>

namespace corvantine::protocol {

namespace {

// Length of the white-space character (Unicode White_Space) at the start of
// text, or 0.
std::size_t white_prefix(std::string_view t) {
    if (t.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(t[i]); };
    if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
    if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (t.size() < 3) return 0;
    const std::uint8_t x = b(0), y = b(1), z = b(2);
    const bool white = (x == 0xE1 && y == 0x9A && z == 0x80) ||                                     // U+1680
                       (x == 0xE2 && y == 0x80 && (z <= 0x8A || z == 0xA8 || z == 0xA9 || z == 0xAF)) ||  // U+2000..
                       (x == 0xE2 && y == 0x81 && z == 0x9F) ||                                     // U+205F
                       (x == 0xE3 && y == 0x80 && z == 0x80);                                       // U+3000
    return white && z >= 0x80 ? 3 : 0;
}

// Length of the white-space character at the end of text, or 0.
std::size_t white_suffix(std::string_view t) {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
        const std::string_view tail = t.substr(t.size() - n);
        if (white_prefix(tail) == n) return n;
    }
    return 0;
}

std::string_view trim_xml_white_space(std::string_view t) {
    while (const std::size_t n = white_prefix(t)) t.remove_prefix(n);
    while (const std::size_t n = white_suffix(t)) t.remove_suffix(n);
    return t;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
        out.append(text, at, found - at);
        out.append(to);
    }
    if (at == 0) return;
    out.append(text, at);
    text = std::move(out);
}

std::optional<std::uint64_t> read_decimal(std::string_view text) {
    text = trim_xml_white_space(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

struct Tag {
    std::string_view name;
    bool self_closing = false;

    bool is(std::string_view wanted) const { return !self_closing && name == wanted; }
};

class Reader {
public:
    explicit Reader(std::string_view rest) : rest_(rest) {}

    std::optional<PlistValue> value(std::size_t depth) {
        const auto tag = next_tag();
        if (!tag) return std::nullopt;
        const std::string_view name = tag->name;
        if (name == "dict" || name == "array") {
            if (depth >= kMaxPlistDepth) return std::nullopt;
            if (name == "dict") {
                if (tag->self_closing) return PlistValue::dict({});
                return dict(depth + 1);
            }
            if (tag->self_closing) return PlistValue::array({});
            return array(depth + 1);
        }
        if (name == "string") {
            if (tag->self_closing) return PlistValue(std::string{});
            auto text = element_text(name);
            if (!text) return std::nullopt;
            return PlistValue(std::move(*text));
        }
        if (tag->self_closing) return PlistValue{};
        auto text = element_text(name);
        if (!text) return std::nullopt;
        if (name == "integer") {
            const auto number = read_decimal(*text);
            if (!number) return std::nullopt;
            return PlistValue(*number);
        }
        return PlistValue{};
    }

private:
    std::optional<Tag> next_tag() {
        const std::size_t open = rest_.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        const std::size_t close = rest_.find('>', open);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inside = rest_.substr(open + 1, close - open - 1);
        Tag tag;
        if (!inside.empty() && inside.back() == '/') {
            tag.self_closing = true;
            inside.remove_suffix(1);
        }
        tag.name = trim_xml_white_space(inside);
        rest_.remove_prefix(close + 1);
        return tag;
    }

    // The element's text up to its end tag, with the five entities decoded;
    // nothing inside it is markup.
    std::optional<std::string> element_text(std::string_view name) {
        std::string end = "</";
        end.append(name);
        end.push_back('>');
        const std::size_t at = rest_.find(end);
        if (at == std::string_view::npos) return std::nullopt;
        std::string text(rest_.substr(0, at));
        rest_.remove_prefix(at + end.size());
        // "&amp;" last, so an escaped entity reference stays that reference.
        replace_all(text, "&lt;", "<");
        replace_all(text, "&gt;", ">");
        replace_all(text, "&quot;", "\"");
        replace_all(text, "&apos;", "'");
        replace_all(text, "&amp;", "&");
        return text;
    }

    std::optional<PlistValue> dict(std::size_t depth) {
        PlistValue pairs = PlistValue::dict({});
        for (;;) {
            const auto tag = next_tag();
            if (!tag) return std::nullopt;
            if (tag->is("/dict")) return pairs;
            if (!tag->is("key")) return std::nullopt;
            auto key = element_text("key");
            if (!key) return std::nullopt;
            auto member = value(depth);
            if (!member) return std::nullopt;
            pairs.append(std::move(*key), std::move(*member));
        }
    }

    std::optional<PlistValue> array(std::size_t depth) {
        PlistValue items = PlistValue::array({});
        for (;;) {
            const std::string_view before = rest_;
            const auto tag = next_tag();
            if (tag && tag->is("/array")) return items;
            rest_ = before;
            auto item = value(depth);
            if (!item) return std::nullopt;
            items.append(std::move(*item));
        }
    }

    std::string_view rest_;
};

}  // namespace

std::optional<PlistValue> parse_plist(std::string_view text) {
    const std::size_t start = text.find("<plist");
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find('>', start);
    if (close == std::string_view::npos) return std::nullopt;
    return Reader(text.substr(close + 1)).value(0);
}

}  // namespace corvantine::protocol
