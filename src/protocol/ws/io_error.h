#pragma once
// The error of a network step: an owned English sentence with the kind that
// callers branch on.

#include <windows.h>

#include <string>

namespace corvantine::protocol {

enum class IoErrorKind {
    Other,
    InvalidData,
    InvalidInput,
    TimedOut,
    ConnectionRefused,
    NotFound,
    WouldBlock,
    Interrupted,
    UnexpectedEnd,  // the stream ended inside something that had to be whole
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;
    DWORD os_code = 0;  // the Windows Sockets code, for the system's own failures

    // The system's failure, as "message (os error N)", with the kind its code gives.
    static IoError os(DWORD code);
    // The calling thread's last Windows Sockets failure.
    static IoError last_socket_error();
};

}  // namespace corvantine::protocol
