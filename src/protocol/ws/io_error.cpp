#include "protocol/ws/io_error.h"

#include <winsock2.h>

#include "common/windows_error.h"

namespace corvantine::protocol {

IoError IoError::os(DWORD code) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (code) {
        case WSAETIMEDOUT: kind = IoErrorKind::TimedOut; break;
        case WSAECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
        case WSAEWOULDBLOCK: kind = IoErrorKind::WouldBlock; break;
        case WSAEINTR: kind = IoErrorKind::Interrupted; break;
        default: break;
    }
    return IoError{kind, os_error_text(code), code};
}

IoError IoError::last_socket_error() { return os(static_cast<DWORD>(WSAGetLastError())); }

}  // namespace corvantine::protocol
