#include "protocol/usbmux/usbmux_events.h"

namespace corvantine::protocol {

namespace {

constexpr int kConnectPollStepMs = 100;

}  // namespace

SocketAddress usbmux_service_address() {
    SocketAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(27015);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof(sockaddr_in);
    return address;
}

Result<Socket, IoError> connect_usbmux_at(const SocketAddress& address, const StopCheck& stopped) {
    if (auto started = ensure_winsock(); !started) return fail(std::move(started).error());
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (!socket.valid()) return fail(IoError::last_socket_error());
    if (auto set = socket.set_nonblocking(true); !set) return fail(std::move(set).error());
    if (::connect(socket.get(), address.get(), address.length) != 0) {
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) return fail(IoError::os(static_cast<DWORD>(code)));
        // A refused connect can take seconds on Windows; the wait is cut into
        // steps so that a stop is seen.
        for (;;) {
            if (stopped && stopped()) return fail(IoError::os(WSAEINTR));
            WSAPOLLFD entry{socket.get(), POLLWRNORM, 0};
            const int ready = WSAPoll(&entry, 1, kConnectPollStepMs);
            if (ready < 0) return fail(IoError::last_socket_error());
            if (ready == 0) continue;
            DWORD error = 0;
            int length = sizeof error;
            if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
                return fail(IoError::last_socket_error());
            }
            if (error != 0) return fail(IoError::os(error));
            if ((entry.revents & (POLLERR | POLLHUP)) != 0) return fail(IoError::os(WSAECONNREFUSED));
            break;
        }
    }
    if (auto set = socket.set_nonblocking(false); !set) return fail(std::move(set).error());
    return socket;
}

Result<Socket, IoError> connect_usbmux(const StopCheck& stopped) {
    return connect_usbmux_at(usbmux_service_address(), stopped);
}

}  // namespace corvantine::protocol
