// MultiByteToWideChar and WideCharToMultiByte for the UTF-8 code page, with the
// Windows contract: -1 counts the terminator, a zero output size asks for the
// size, a short buffer fails with ERROR_INSUFFICIENT_BUFFER, and ill-formed input
// becomes U+FFFD unless the caller asked for failure.

#include <windows.h>

#include <string>
#include <string_view>

#include "utf8.h"

using corvantine_platform::append_utf8;
using corvantine_platform::decode_utf8;
using corvantine_platform::is_scalar_value;

namespace {

int fail_conversion(DWORD error) {
    SetLastError(error);
    return 0;
}

}  // namespace

int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi_byte, int multi_byte_count,
                               LPWSTR wide, int wide_count) {
    if (code_page != CP_UTF8 || multi_byte == nullptr || multi_byte_count == 0 || multi_byte_count < -1 ||
        wide_count < 0 || (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
        return fail_conversion(ERROR_INVALID_PARAMETER);
    }
    const std::string_view text = multi_byte_count == -1
                                      ? std::string_view(multi_byte, std::char_traits<char>::length(multi_byte) + 1)
                                      : std::string_view(multi_byte, static_cast<std::size_t>(multi_byte_count));
    std::wstring out;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c;
        std::size_t length;
        if (!decode_utf8(text, at, c, length)) {
            if (flags & MB_ERR_INVALID_CHARS) return fail_conversion(ERROR_NO_UNICODE_TRANSLATION);
            c = 0xFFFD;
        }
        out += static_cast<wchar_t>(c);
        at += length;
    }
    if (wide_count == 0) return static_cast<int>(out.size());
    if (wide == nullptr) return fail_conversion(ERROR_INVALID_PARAMETER);
    if (out.size() > static_cast<std::size_t>(wide_count)) return fail_conversion(ERROR_INSUFFICIENT_BUFFER);
    out.copy(wide, out.size());
    return static_cast<int>(out.size());
}

int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_count, LPSTR multi_byte,
                               int multi_byte_count, LPCSTR default_char, LPBOOL used_default_char) {
    if (code_page != CP_UTF8 || wide == nullptr || wide_count == 0 || wide_count < -1 || multi_byte_count < 0 ||
        default_char != nullptr || used_default_char != nullptr ||
        (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
        return fail_conversion(ERROR_INVALID_PARAMETER);
    }
    const std::wstring_view text = wide_count == -1 ? std::wstring_view(wide, std::char_traits<wchar_t>::length(wide) + 1)
                                                    : std::wstring_view(wide, static_cast<std::size_t>(wide_count));
    std::string out;
    for (wchar_t unit : text) {
        char32_t c = static_cast<char32_t>(unit);
        if (!is_scalar_value(c)) {
            if (flags & WC_ERR_INVALID_CHARS) return fail_conversion(ERROR_NO_UNICODE_TRANSLATION);
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    if (multi_byte_count == 0) return static_cast<int>(out.size());
    if (multi_byte == nullptr) return fail_conversion(ERROR_INVALID_PARAMETER);
    if (out.size() > static_cast<std::size_t>(multi_byte_count)) return fail_conversion(ERROR_INSUFFICIENT_BUFFER);
    out.copy(multi_byte, out.size());
    return static_cast<int>(out.size());
}
