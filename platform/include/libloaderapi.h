#pragma once
// Loading system libraries at run time (kernel32). Only the libraries that the
// platform layer provides can be loaded.

#include "windows.h"

typedef LONG_PTR(WINAPI* FARPROC)();

#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800

HMODULE WINAPI LoadLibraryExW(LPCWSTR file_name, HANDLE file, DWORD flags);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name);
BOOL WINAPI FreeLibrary(HMODULE module);
