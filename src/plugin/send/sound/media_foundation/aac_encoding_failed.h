#pragma once
// The text of an AAC encoding step that failed.

#include <string>

#include "plugin/media_loader/windows_error.h"

namespace corvantine::send {

inline std::string aac_encoding_failed(HRESULT hr) { return "AAC encoding failed: " + plugin::windows_error(hr).text; }

}  // namespace corvantine::send
