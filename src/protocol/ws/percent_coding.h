#pragma once
// Percent coding of the identity header values, and the check of an id.

#include <string>
#include <string_view>

namespace corvantine::protocol {

// Every byte but ASCII letters, digits and "-._~" becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// "%" and two hex digits (either case) become their byte; everything else,
// a stray "%" included, stays. The result is read as UTF-8, lossily.
std::string percent_decode(std::string_view text);

// Exactly 32 lower-case hexadecimal digits.
bool is_valid_id(std::string_view text);

}  // namespace corvantine::protocol
