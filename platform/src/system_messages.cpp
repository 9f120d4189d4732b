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
    // DXGI and Direct3D 11.
    {0x887A0001u, "The application made a call that is invalid. Either the parameters of the call or the state of "
                  "some object was incorrect.\r\nEnable the D3D debug layer in order to see details via debug "
                  "messages.\r\n"},
    {0x887A0002u, "The object was not found. If calling IDXGIFactory::EnumAdaptes, there is no adapter with the "
                  "specified ordinal.\r\n"},
    {0x887A0004u, "The requested functionality is not supported by the device or the driver.\r\n"},
    {0x887A0005u, "The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine the "
                  "appropriate action.\r\n"},
    {0x887A0006u, "The GPU will not respond to more commands, most likely because of an invalid command passed by "
                  "the calling application.\r\n"},
    {0x887A000Au, "The GPU was busy at the moment when the call was made, and the call was neither executed nor "
                  "scheduled.\r\n"},
    {0x8000000Au, "The data necessary to complete this operation is not yet available.\r\n"},
};

}  // namespace

const char* system_message(DWORD code) {
    for (const Message& m : kMessages) {
        if (m.code == code) return m.text;
    }
    return nullptr;
}

}  // namespace corvantine_platform
