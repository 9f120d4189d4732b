#pragma once
// The start of an mfplat.dll function: fatal while the library is not loaded,
// as on Windows, then the call's scope as CORVANTINE_ENTER's.

#include "calls.h"
#include "com/classes.h"

#define CORVANTINE_MFPLAT_ENTER(call)    \
    require_loaded(L"mfplat.dll", call); \
    CORVANTINE_ENTER(call)
