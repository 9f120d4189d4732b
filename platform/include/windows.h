#pragma once
// The Windows base types and the kernel32 functions the system calls, for Linux.
// Wide strings are wchar_t as on Windows, but wchar_t is 32 bits here: one code
// point per unit, with the UTF-8 conversions below as the only way across.

#include <cstddef>
#include <cstdint>

#include "guiddef.h"
#include "winerror.h"

#define WINAPI
#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT
#define CALLBACK

typedef int BOOL;
typedef unsigned char BOOLEAN;
typedef unsigned char UCHAR;
typedef std::uint8_t BYTE;
typedef unsigned char UCHAR;
typedef std::uint8_t UINT8;
typedef std::uint16_t WORD;
typedef std::uint16_t USHORT;
typedef std::uint16_t UINT16;
typedef std::uint32_t DWORD;
typedef std::uint32_t ULONG;
typedef std::uint32_t UINT;
typedef std::uint32_t UINT32;
typedef std::int32_t LONG;
typedef std::int32_t INT;
typedef std::int32_t INT32;
typedef std::int64_t LONGLONG;
typedef std::int64_t INT64;
typedef std::uint64_t ULONGLONG;
typedef std::uint64_t UINT64;
typedef std::uint64_t DWORD64;
typedef std::size_t SIZE_T;
typedef std::uintptr_t ULONG_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t LONG_PTR;
typedef float FLOAT;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* PVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef BOOL* LPBOOL;
typedef DWORD* LPDWORD;
typedef void* HANDLE;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef HANDLE HLOCAL;
typedef HANDLE HWND;

#define FALSE 0
#define TRUE 1
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT;

typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

// Code pages and conversion flags.
#define CP_ACP 0
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi_byte, int multi_byte_count,
                               LPWSTR wide, int wide_count);
int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_count,
                               LPSTR multi_byte, int multi_byte_count, LPCSTR default_char,
                               LPBOOL used_default_char);

DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD error);

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// System message texts.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                            LPWSTR buffer, DWORD size, void* arguments);
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL WINAPI LocalFree(HLOCAL memory);
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040

// Threads.
HANDLE WINAPI GetCurrentThread();
DWORD WINAPI GetCurrentThreadId();
// C linkage, as the system's own, so that code may declare them itself where an
// SDK's headers lack them.
extern "C" HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
extern "C" HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
void WINAPI Sleep(DWORD milliseconds);

// Processes.
DWORD WINAPI GetCurrentProcessId();

// The processor's features that the operating system also supports.
#define PF_XMMI64_INSTRUCTIONS_AVAILABLE 10
#define PF_AVX_INSTRUCTIONS_AVAILABLE 39
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40
#define PF_AVX512F_INSTRUCTIONS_AVAILABLE 41
BOOL WINAPI IsProcessorFeaturePresent(DWORD feature);
#include "libloaderapi.h"
#include "sysinfoapi.h"
#include "fileapi.h"
#include "handleapi.h"
