#pragma once
// Closing kernel handles (kernel32). The stand-in's only closable handles are files.

#include "windows.h"

BOOL WINAPI CloseHandle(HANDLE object);
