#include "system_messages.h"

namespace corvantine_platform {

namespace {

struct Message {
    DWORD code;
    const char* text;
};

// Win32 codes, HRESULTs and Windows Sockets codes share one table, as they share
// FormatMessageW's system table.
constexpr Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered.\r\n"},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired.\r\n"},
    {static_cast<DWORD>(E_NOTIMPL), "Not implemented\r\n"},
    {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported\r\n"},
    {static_cast<DWORD>(E_POINTER), "Invalid pointer\r\n"},
    {static_cast<DWORD>(E_ABORT), "Operation aborted\r\n"},
    {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
    {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure\r\n"},
    {static_cast<DWORD>(E_ACCESSDENIED), "Access is denied.\r\n"},
    {static_cast<DWORD>(E_HANDLE), "The handle is invalid.\r\n"},
    {static_cast<DWORD>(E_OUTOFMEMORY), "Not enough memory resources are available to complete this operation.\r\n"},
    {static_cast<DWORD>(E_INVALIDARG), "The parameter is incorrect.\r\n"},
    // COM and Media Foundation.
    {0xC00D36B0u, "Platform not initialized. Please call MFStartup().\r\n"},
    {0xC00D36B1u, "The buffer was too small to carry out the requested action.\r\n"},
    {0xC00D36B2u, "The request is invalid in the current state.\r\n"},
    {0xC00D36B3u, "The stream number provided was invalid.\r\n"},
    {0xC00D36B4u, "The data specified for the media type is invalid, inconsistent, or not supported by this object.\r\n"},
    {0xC00D36B5u, "The callee is currently not accepting further input.\r\n"},
    {0xC00D36B6u, "This object needs to be initialized before the requested operation can be carried out.\r\n"},
    {0xC00D36B9u, "An object ran out of media types to suggest therefore the requested chain of streaming objects cannot be completed.\r\n"},
    {0xC00D36BBu, "An unexpected error has occurred in the operation requested.\r\n"},
    {0xC00D36BDu, "Invalid type.\r\n"},
    {0xC00D36BFu, "Invalid index.\r\n"},
    {0xC00D36E6u, "The requested attribute was not found.\r\n"},
    {0xC00D3E85u, "The request is invalid because Shutdown() has been called.\r\n"},
    {0xC00D6D60u, "A valid type has not been set for this stream or a stream that it depends on.\r\n"},
    {0xC00D6D61u, "A stream change has occurred. Output cannot be produced until the streams have been renegotiated.\r\n"},
    {0xC00D6D72u, "The transform cannot produce output until it gets more input samples.\r\n"},
    {0x80040154u, "Class not registered\r\n"},
    {0x80040110u, "Class does not support aggregation (or class object is remote)\r\n"},
    {0x800401F0u, "CoInitialize has not been called.\r\n"},
    {0x80010106u, "Cannot change thread mode after it is set.\r\n"},
};

}  // namespace

const char* system_message(DWORD code) {
    for (const Message& m : kMessages) {
        if (m.code == code) return m.text;
    }
    return nullptr;
}

}  // namespace corvantine_platform
