#pragma once
// Names the calling thread, so that debuggers and tests can tell the threads apart.

#include <windows.h>

#include <string_view>

#include "common/wide.h"

// Windows 10's thread naming, which mingw-w64's headers do not declare (its
// import library has it); the same kind of gap as those in sdk_gaps.h.
#if defined(__MINGW32__)
extern "C" HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
#endif

namespace corvantine {

inline void name_this_thread(std::string_view name) {
    SetThreadDescription(GetCurrentThread(), to_wide(name).c_str());
}

}  // namespace corvantine
