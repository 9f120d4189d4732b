#pragma once
// The decoder's wording of a failed Windows call: "text (the error's text)".

#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "common/wide.h"
#include "common/windows_error.h"
#include "decoder/decode_error.h"

namespace corvantine::decoder {

// The description of the thread's COM error object, taken from the thread;
// empty when there is none.
inline std::string take_error_description() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return {};
    std::string text;
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
        text = from_wide(std::wstring_view(description, SysStringLen(description)));
        SysFreeString(description);
    }
    info->Release();
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The error object's description when the thread has one, else the system's
// message, then the code: "message (0x887A0005)", or the code alone.
inline std::string windows_error_text(HRESULT code) {
    const std::string description = take_error_description();
    if (description.empty()) return hresult_text(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return description + " (" + hex + ")";
}

inline DecodeError gpu_failure(const std::string& text, HRESULT code) {
    return DecodeError::windows(text + " (" + windows_error_text(code) + ")", static_cast<std::int32_t>(code));
}

}  // namespace corvantine::decoder
