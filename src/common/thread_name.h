#pragma once
// Names the calling thread, so that debuggers and tests can tell the threads apart.

#include <windows.h>

#include <string_view>

#include "common/sdk_gaps.h"
#include "common/wide.h"

namespace corvantine {

inline void name_this_thread(std::string_view name) {
    SetThreadDescription(GetCurrentThread(), to_wide(name).c_str());
}

}  // namespace corvantine
