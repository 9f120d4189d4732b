#pragma once
// A failed Windows call: its HRESULT and the text that the users' sentences
// show after ": ".

#include <windows.h>

#include <string>

#include "common/windows_error.h"

namespace corvantine::plugin {

struct WindowsError {
    HRESULT code;
    std::string text;  // "message (0x8007007E)", or the code alone
};

inline WindowsError windows_error(HRESULT code) { return WindowsError{code, hresult_text(code)}; }

// The thread's last Win32 error, as the HRESULT that carries it.
inline WindowsError last_windows_error() {
    return windows_error(HRESULT_FROM_WIN32(GetLastError()));
}

}  // namespace corvantine::plugin
