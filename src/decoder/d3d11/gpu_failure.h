#pragma once
// The decoder's wording of a failed Windows call: "text (the error's text)".

#include <windows.h>

#include <string>

#include "common/windows_error.h"
#include "decoder/decode_error.h"

namespace corvantine::decoder {

inline DecodeError gpu_failure(const std::string& text, HRESULT code) {
    return DecodeError::message(text + " (" + hresult_text(code) + ")");
}

}  // namespace corvantine::decoder
