// GetEnvironmentVariableW over the process environment. Linux keeps bytes, not
// UTF-16: a byte that is not part of valid UTF-8 becomes a lone surrogate
// (0xDC80 + byte), as Windows would hold text that is not valid Unicode.

#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "utf8.h"

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string narrow_name;
    for (const WCHAR* p = name; *p != 0; ++p) {
        corvantine_platform::append_utf8(narrow_name, corvantine_platform::is_scalar_value(static_cast<char32_t>(*p))
                                                          ? static_cast<char32_t>(*p)
                                                          : U'\uFFFD');
    }
    const char* value = std::getenv(narrow_name.c_str());
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const std::string_view bytes(value);
    std::wstring wide;
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t c;
        std::size_t length;
        if (corvantine_platform::decode_utf8(bytes, at, c, length)) {
            wide += static_cast<wchar_t>(c);
        } else {
            length = 1;
            wide += static_cast<wchar_t>(0xDC80 + static_cast<unsigned char>(bytes[at]));
        }
        at += length;
    }
    if (buffer == nullptr || size < wide.size() + 1) return static_cast<DWORD>(wide.size() + 1);
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}
