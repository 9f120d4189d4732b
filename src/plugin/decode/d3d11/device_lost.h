#pragma once
// Whether a decoder failure means the graphics device is gone: removed, or reset
// by its driver. Such a device fails every call from then on.

#include <dxgi.h>

#include <cstdint>

#include "decoder/decode_error.h"

namespace corvantine::plugin {

inline bool device_lost(const decoder::DecodeError& error) {
    const auto code = error.windows_code();
    return code && (*code == static_cast<std::int32_t>(DXGI_ERROR_DEVICE_REMOVED) ||
                    *code == static_cast<std::int32_t>(DXGI_ERROR_DEVICE_RESET));
}

}  // namespace corvantine::plugin
