#pragma once
// Class identifiers of COM's own classes.

#include "guiddef.h"

// The class that unmarshals what the free-threaded marshaler marshalled.
inline constexpr CLSID CLSID_InProcFreeMarshaler = {
    0x0000033A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
