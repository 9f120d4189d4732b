#pragma once
// Texts on the wire: one length byte, then that many bytes of UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "protocol/wire/byte_cursor.h"
#include "protocol/wire/wire_error.h"

namespace corvantine::protocol {

inline constexpr std::size_t kMaxTextBytes = 255;

// Reads one text and moves the cursor past it; refuses bytes that are not UTF-8.
Result<std::string, WireError> read_text(ByteCursor& cursor);

// As read_text, but a text that does not read is empty, and so is every later
// one: once a read fails the cursor is left at the end of the message.
std::string read_text_lenient(ByteCursor& cursor);

// Appends one text. Invalid UTF-8 is written with each bad sequence replaced by
// U+FFFD, so that every text written reads back; then the text is cut to the
// largest character boundary at or below 255 bytes.
void write_text(std::string_view text, Bytes& out);

bool is_valid_utf8(std::string_view text);

// The largest character boundary of valid UTF-8 at or below `limit` bytes.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

}  // namespace corvantine::protocol
