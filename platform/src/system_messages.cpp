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
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
    {ERROR_HANDLE_DISK_FULL, "The disk is full.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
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
    {0x887A0007u, "The GPU will not respond to more commands, most likely because some other application submitted "
                  "invalid commands.\r\nThe calling application should re-create the device and continue.\r\n"},
    {0x887A000Au, "The GPU was busy at the moment when the call was made, and the call was neither executed nor "
                  "scheduled.\r\n"},
    {0x8000000Au, "The data necessary to complete this operation is not yet available.\r\n"},
    // Windows Sockets.
    {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
    {WSAEBADF, "The file handle supplied is not valid.\r\n"},
    {WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access permissions.\r\n"},
    {WSAEFAULT,
     "The system detected an invalid pointer address in attempting to use a pointer argument in a call.\r\n"},
    {WSAEINVAL, "An invalid argument was supplied.\r\n"},
    {WSAEMFILE, "Too many open sockets.\r\n"},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately.\r\n"},
    {WSAEINPROGRESS, "A blocking operation is currently executing.\r\n"},
    {WSAEALREADY,
     "An operation was attempted on a non-blocking socket that already had an operation in progress.\r\n"},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket.\r\n"},
    {WSAEDESTADDRREQ, "A required address was omitted from an operation on a socket.\r\n"},
    {WSAEMSGSIZE,
     "A message sent on a datagram socket was larger than the internal message buffer or some other network "
     "limit, or the buffer used to receive a datagram into was smaller than the datagram itself.\r\n"},
    {WSAEPROTOTYPE,
     "A protocol was specified in the socket function call that does not support the semantics of the socket "
     "type requested.\r\n"},
    {WSAENOPROTOOPT,
     "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call.\r\n"},
    {WSAEPROTONOSUPPORT,
     "The requested protocol has not been configured into the system, or no implementation for it exists.\r\n"},
    {WSAESOCKTNOSUPPORT, "The support for the specified socket type does not exist in this address family.\r\n"},
    {WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced.\r\n"},
    {WSAEPFNOSUPPORT,
     "The protocol family has not been configured into the system or no implementation for it exists.\r\n"},
    {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used.\r\n"},
    {WSAEADDRINUSE,
     "Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n"},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context.\r\n"},
    {WSAENETDOWN, "A socket operation encountered a dead network.\r\n"},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network.\r\n"},
    {WSAENETRESET,
     "The connection has been broken due to keep-alive activity detecting a failure while the operation was in "
     "progress.\r\n"},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host machine.\r\n"},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host.\r\n"},
    {WSAENOBUFS,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
     "because a queue was full.\r\n"},
    {WSAEISCONN, "A connect request was made on an already connected socket.\r\n"},
    {WSAENOTCONN,
     "A request to send or receive data was disallowed because the socket is not connected and (when sending on "
     "a datagram socket using a sendto call) no address was supplied.\r\n"},
    {WSAESHUTDOWN,
     "A request to send or receive data was disallowed because the socket had already been shut down in that "
     "direction with a previous shutdown call.\r\n"},
    {WSAETIMEDOUT,
     "A connection attempt failed because the connected party did not properly respond after a period of time, "
     "or established connection failed because connected host has failed to respond.\r\n"},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it.\r\n"},
    {WSAEHOSTDOWN, "A socket operation failed because the destination host was down.\r\n"},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host.\r\n"},
    {WSASYSNOTREADY,
     "WSAStartup cannot function at this time because the underlying system it uses to provide network "
     "services is currently unavailable.\r\n"},
    {WSAVERNOTSUPPORTED, "The Windows Sockets version requested is not supported.\r\n"},
    {WSANOTINITIALISED, "Either the application has not called WSAStartup, or WSAStartup failed.\r\n"},
    {WSATYPE_NOT_FOUND, "The specified class was not found.\r\n"},
    {WSAHOST_NOT_FOUND, "No such host is known.\r\n"},
    {WSATRY_AGAIN,
     "This is usually a temporary error during hostname resolution and means that the local server did not "
     "receive a response from an authoritative server.\r\n"},
    {WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup.\r\n"},
    {WSANO_DATA, "The requested name is valid, but no data of the requested type was found.\r\n"},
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
