#include "protocol/wire/text.h"

#include "protocol/wire/utf8.h"

namespace corvantine::protocol {

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Step step = utf8_step(text, pos);
        if (!step.valid) return false;
        pos += step.length;
    }
    return true;
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

Result<std::string, WireError> read_text(ByteCursor& cursor) {
    if (!cursor.has(1)) return fail(WireError::Truncated);
    const std::size_t length = cursor.bytes[cursor.pos];
    if (!cursor.has(1 + length)) return fail(WireError::Truncated);
    const std::string_view text(reinterpret_cast<const char*>(cursor.bytes.data() + cursor.pos + 1), length);
    if (!is_valid_utf8(text)) return fail(WireError::TextNotUtf8);
    cursor.pos += 1 + length;
    return std::string(text);
}

std::string read_text_lenient(ByteCursor& cursor) {
    auto text = read_text(cursor);
    if (!text) {
        cursor.pos = cursor.bytes.size();
        return {};
    }
    return std::move(*text);
}

namespace {

void append_utf8(char32_t cp, Bytes& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<std::uint8_t>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<std::uint8_t>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<std::uint8_t>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<std::uint8_t>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

void write_text(std::string_view text, Bytes& out) {
    if (is_valid_utf8(text)) {
        const std::size_t length = utf8_cut(text, kMaxTextBytes);
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
        return;
    }
    // Repaired character by character; a character that would pass 255 bytes ends the text.
    const std::size_t length_at = out.size();
    out.push_back(0);
    std::size_t written = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = utf8_step(text, pos);
        const std::size_t size = step.valid ? step.length : 3;
        if (written + size > kMaxTextBytes) break;
        if (step.valid) {
            out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(pos),
                       text.begin() + static_cast<std::ptrdiff_t>(pos + step.length));
        } else {
            append_utf8(U'\uFFFD', out);
        }
        written += size;
        pos += step.length;
    }
    out[length_at] = static_cast<std::uint8_t>(written);
}

}  // namespace corvantine::protocol
