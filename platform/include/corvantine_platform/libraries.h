#pragma once
// Test control over the system libraries the layer provides (mfplat.dll):
// a library or one of its entry points can be made missing.

#include <string_view>

namespace corvantine_platform {

// LoadLibraryExW of the library fails with ERROR_MOD_NOT_FOUND while missing.
void set_library_missing(std::wstring_view library, bool missing);

// GetProcAddress of the entry point fails with ERROR_PROC_NOT_FOUND while missing.
void set_export_missing(std::wstring_view library, std::string_view name, bool missing);

// Brings back every library and entry point.
void restore_libraries();

// Loads of the library not yet freed.
int library_load_count(std::wstring_view library);

// The flags of this thread's last LoadLibraryExW (where Windows searches).
unsigned long last_load_flags_on_this_thread();

}  // namespace corvantine_platform
