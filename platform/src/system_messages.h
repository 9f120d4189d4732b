#pragma once
// The English system texts of the codes the stand-in reports, as FormatMessageW
// gives them (with their closing ".\r\n").

#include <windows.h>

namespace corvantine_platform {

// nullptr when the system has no text for the code.
const char* system_message(DWORD code);

}  // namespace corvantine_platform
