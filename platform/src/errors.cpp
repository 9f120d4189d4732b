// The thread's last error, system message texts and LocalAlloc'd buffers.

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "system_messages.h"

namespace {
thread_local DWORD last_error = ERROR_SUCCESS;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
}  // namespace

DWORD WINAPI GetLastError() { return last_error; }

void WINAPI SetLastError(DWORD error) { last_error = error; }

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
    void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer,
                            DWORD size, void* arguments) {
    (void)language_id;
    (void)arguments;
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || source != nullptr || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = corvantine_platform::system_message(message_id);
    // An HRESULT of the Win32 facility carries the Win32 code's message.
    if (text == nullptr && (message_id & 0xFFFF0000u) == 0x80070000u) {
        text = corvantine_platform::system_message(message_id & 0xFFFFu);
    }
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);  // with the terminator
    WCHAR* out;
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(length) * sizeof(WCHAR)));
        if (out == nullptr) return 0;
        *reinterpret_cast<WCHAR**>(buffer) = out;
    } else {
        if (size < static_cast<DWORD>(length)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        out = buffer;
    }
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out, length);
    return static_cast<DWORD>(length - 1);
}
