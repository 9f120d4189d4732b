#pragma once
// The system random generator (bcrypt).

#include "windows.h"

typedef LONG NTSTATUS;
typedef void* BCRYPT_ALG_HANDLE;

#define BCRYPT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002

// With no algorithm handle only BCRYPT_USE_SYSTEM_PREFERRED_RNG is accepted.
NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, UCHAR* pbBuffer, ULONG cbBuffer, ULONG dwFlags);
