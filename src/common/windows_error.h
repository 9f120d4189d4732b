#pragma once
// The texts of Windows failures, in the two forms the system writes them.

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "common/wide.h"

namespace corvantine {

// The system's English message for a code (a Win32 error, an HRESULT or a
// Windows Sockets code), without its line end; nothing when the system has none.
inline std::optional<std::string> system_message_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer),
                       0, nullptr);
    if (length == 0 || buffer == nullptr) return std::nullopt;
    std::wstring wide(buffer, length);
    LocalFree(buffer);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
    if (wide.empty()) return std::nullopt;
    return from_wide(wide);
}

// "message (0x80070057)", or the code alone when the system has no message.
inline std::string hresult_text(HRESULT code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    const auto message = system_message_text(static_cast<DWORD>(code));
    return message ? *message + " (" + hex + ")" : std::string(hex);
}

// "message (os error 10061)", the form of socket and file failures.
inline std::string os_error_text(DWORD code) {
    const auto message = system_message_text(code);
    const std::string number = "os error " + std::to_string(code);
    return message ? *message + " (" + number + ")" : number;
}

}  // namespace corvantine
