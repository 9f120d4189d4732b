// Windows Sockets 2 onto POSIX sockets: the Windows contract (WSAStartup first,
// Windows Sockets codes, option units, polling flags) over the calls of
// posix_sockets.cpp.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "posix_sockets.h"

namespace posix = corvantine_platform::posix;

namespace {

std::atomic<int> startups{0};

constexpr WORD kHighestVersion = MAKEWORD(2, 2);

int fail_winsock_call(int code) {
    WSASetLastError(code);
    return SOCKET_ERROR;
}

bool started() {
    if (startups.load() > 0) return true;
    WSASetLastError(WSANOTINITIALISED);
    return false;
}

// The descriptor behind a handle, or -1 (with WSAENOTSOCK set) for a handle that cannot be one.
int descriptor(SOCKET s) {
    if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT_MAX)) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    return static_cast<int>(s);
}

// The stand-in's meaning of a Windows (level, option) pair.
bool known_option(int level, int name, posix::Option& option) {
    if (level == SOL_SOCKET) {
        switch (name) {
            case SO_REUSEADDR: option = posix::Option::ReuseAddress; return true;
            case SO_KEEPALIVE: option = posix::Option::KeepAlive; return true;
            case SO_SNDBUF: option = posix::Option::SendBuffer; return true;
            case SO_RCVBUF: option = posix::Option::ReceiveBuffer; return true;
            case SO_SNDTIMEO: option = posix::Option::SendTimeout; return true;
            case SO_RCVTIMEO: option = posix::Option::ReceiveTimeout; return true;
            case SO_ERROR: option = posix::Option::Error; return true;
            default: return false;
        }
    }
    if (level == IPPROTO_TCP) {
        switch (name) {
            case TCP_NODELAY: option = posix::Option::NoDelay; return true;
            case TCP_KEEPALIVE: option = posix::Option::KeepAliveIdle; return true;
            case TCP_KEEPINTVL: option = posix::Option::KeepAliveInterval; return true;
            case TCP_KEEPCNT: option = posix::Option::KeepAliveCount; return true;
            case TCP_MAXRT: option = posix::Option::MaxRetransmitTime; return true;
            default: return false;
        }
    }
    return false;
}

// Sent to WSASocketW by WSADuplicateSocketW, so that a stranger's structure is refused.
constexpr DWORD kDuplicateMark = 0x636f7276;

}  // namespace

int WSAAPI WSAStartup(WORD version_requested, LPWSADATA data) {
    if (data == nullptr) return WSAEFAULT;
    if (LOBYTE(version_requested) < 1) return WSAVERNOTSUPPORTED;
    std::memset(data, 0, sizeof *data);
    const bool above = LOBYTE(version_requested) > 2 || (LOBYTE(version_requested) == 2 && HIBYTE(version_requested) > 2);
    data->wVersion = above ? kHighestVersion : version_requested;
    data->wHighVersion = kHighestVersion;
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    startups.fetch_add(1);
    return 0;
}

int WSAAPI WSACleanup() {
    int count = startups.load();
    do {
        if (count <= 0) return fail_winsock_call(WSANOTINITIALISED);
    } while (!startups.compare_exchange_weak(count, count - 1));
    return 0;
}

// As on Windows, the Windows Sockets code is the thread's last error.
int WSAAPI WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSAAPI WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET WSAAPI socket(int af, int type, int protocol) {
    if (!started()) return INVALID_SOCKET;
    const int fd = posix::open_socket(af, type, protocol);
    return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd);
}

SOCKET WSAAPI WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW protocol_info, GROUP group,
                         DWORD flags) {
    (void)group;
    (void)flags;
    if (!started()) return INVALID_SOCKET;
    if (protocol_info == nullptr) return socket(af, type, protocol);
    if (protocol_info->dwCatalogEntryId != kDuplicateMark) {
        WSASetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    const int original = static_cast<int>(protocol_info->dwProviderReserved);
    if (!posix::is_socket(original)) {
        WSASetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    const int fd = posix::duplicate_socket(original);
    return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd);
}

int WSAAPI WSADuplicateSocketW(SOCKET s, DWORD process_id, LPWSAPROTOCOL_INFOW protocol_info) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    if (protocol_info == nullptr) return fail_winsock_call(WSAEFAULT);
    if (!posix::is_socket(fd)) return fail_winsock_call(WSAENOTSOCK);
    // Only this process can take the duplicate here.
    if (process_id != GetCurrentProcessId()) return fail_winsock_call(WSAEINVAL);
    std::memset(protocol_info, 0, sizeof *protocol_info);
    protocol_info->dwCatalogEntryId = kDuplicateMark;
    protocol_info->dwProviderReserved = static_cast<DWORD>(fd);
    protocol_info->iVersion = 2;
    protocol_info->iSocketType = SOCK_STREAM;
    protocol_info->iProtocol = IPPROTO_TCP;
    sockaddr_storage name{};
    int length = sizeof name;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&name), &length) == 0) {
        protocol_info->iAddressFamily = name.ss_family;
    }
    return 0;
}

int WSAAPI closesocket(SOCKET s) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    return posix::close_socket(fd) == 0 ? 0 : SOCKET_ERROR;
}

int WSAAPI bind(SOCKET s, const struct sockaddr* name, int name_length) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    return posix::bind_socket(fd, name, name_length) == 0 ? 0 : SOCKET_ERROR;
}

int WSAAPI listen(SOCKET s, int backlog) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    return posix::listen_socket(fd, backlog) == 0 ? 0 : SOCKET_ERROR;
}

SOCKET WSAAPI accept(SOCKET s, struct sockaddr* address, int* address_length) {
    if (!started()) return INVALID_SOCKET;
    const int fd = descriptor(s);
    if (fd < 0) return INVALID_SOCKET;
    if ((address == nullptr) != (address_length == nullptr)) {
        WSASetLastError(WSAEFAULT);
        return INVALID_SOCKET;
    }
    const int accepted = posix::accept_socket(fd, address, address_length);
    return accepted < 0 ? INVALID_SOCKET : static_cast<SOCKET>(accepted);
}

int WSAAPI connect(SOCKET s, const struct sockaddr* name, int name_length) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    return posix::connect_socket(fd, name, name_length) == 0 ? 0 : SOCKET_ERROR;
}

int WSAAPI send(SOCKET s, const char* buffer, int length, int flags) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    if ((flags & ~MSG_OOB) != 0) return fail_winsock_call(WSAEOPNOTSUPP);
    const int sent = posix::send_bytes(fd, buffer, length, (flags & MSG_OOB) != 0);
    return sent < 0 ? SOCKET_ERROR : sent;
}

int WSAAPI recv(SOCKET s, char* buffer, int length, int flags) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    if ((flags & ~(MSG_PEEK | MSG_WAITALL | MSG_OOB)) != 0) return fail_winsock_call(WSAEOPNOTSUPP);
    const int received = posix::receive_bytes(fd, buffer, length, (flags & MSG_PEEK) != 0,
                                              (flags & MSG_WAITALL) != 0, (flags & MSG_OOB) != 0);
    return received < 0 ? SOCKET_ERROR : received;
}

int WSAAPI shutdown(SOCKET s, int how) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    return posix::shutdown_socket(fd, how) == 0 ? 0 : SOCKET_ERROR;
}

int WSAAPI setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    posix::Option option;
    if (!known_option(level, name, option)) return fail_winsock_call(WSAENOPROTOOPT);
    if (value == nullptr || length < static_cast<int>(sizeof(DWORD))) return fail_winsock_call(WSAEFAULT);
    DWORD number;
    std::memcpy(&number, value, sizeof number);
    return posix::set_option(fd, option, number) == 0 ? 0 : SOCKET_ERROR;
}

int WSAAPI getsockopt(SOCKET s, int level, int name, char* value, int* length) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    posix::Option option;
    if (!known_option(level, name, option)) return fail_winsock_call(WSAENOPROTOOPT);
    if (value == nullptr || length == nullptr || *length < static_cast<int>(sizeof(DWORD))) {
        return fail_winsock_call(WSAEFAULT);
    }
    DWORD number = 0;
    if (posix::get_option(fd, option, &number) != 0) return SOCKET_ERROR;
    std::memcpy(value, &number, sizeof number);
    *length = sizeof number;
    return 0;
}

int WSAAPI ioctlsocket(SOCKET s, long command, u_long* argument) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    if (argument == nullptr) return fail_winsock_call(WSAEFAULT);
    if (command == FIONBIO) return posix::set_nonblocking(fd, *argument != 0) == 0 ? 0 : SOCKET_ERROR;
    if (command == FIONREAD) {
        DWORD count = 0;
        if (posix::bytes_readable(fd, &count) != 0) return SOCKET_ERROR;
        *argument = count;
        return 0;
    }
    return fail_winsock_call(WSAEINVAL);
}

int WSAAPI getsockname(SOCKET s, struct sockaddr* name, int* name_length) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    return posix::socket_name(fd, name, name_length, false) == 0 ? 0 : SOCKET_ERROR;
}

int WSAAPI getpeername(SOCKET s, struct sockaddr* name, int* name_length) {
    if (!started()) return SOCKET_ERROR;
    const int fd = descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    return posix::socket_name(fd, name, name_length, true) == 0 ? 0 : SOCKET_ERROR;
}

int WSAAPI WSAPoll(LPWSAPOLLFD fds, ULONG count, INT timeout) {
    if (!started()) return SOCKET_ERROR;
    if (fds == nullptr) return fail_winsock_call(WSAEINVAL);
    // Windows refuses any flag but these in events (POLLPRI included).
    constexpr short kAllowed = POLLRDNORM | POLLRDBAND | POLLWRNORM | POLLWRBAND;
    // A few sockets, the usual call, need no heap.
    posix::PollEntry few[8];
    std::vector<posix::PollEntry> many(count > 8 ? count : 0);
    posix::PollEntry* const entries = count > 8 ? many.data() : few;
    bool any_valid = false;
    for (ULONG i = 0; i < count; ++i) {
        fds[i].revents = 0;
        if ((fds[i].events & ~kAllowed) != 0) return fail_winsock_call(WSAEINVAL);
        if (fds[i].fd == INVALID_SOCKET || fds[i].fd > static_cast<SOCKET>(INT_MAX)) continue;
        entries[i].fd = static_cast<int>(fds[i].fd);
        entries[i].want_read = (fds[i].events & POLLIN) != 0;
        entries[i].want_write = (fds[i].events & POLLOUT) != 0;
        any_valid = any_valid || posix::is_socket(entries[i].fd);
    }
    if (!any_valid) return fail_winsock_call(WSAEINVAL);
    const int ready = posix::poll_sockets(entries, count, timeout < 0 ? -1 : timeout);
    if (ready < 0) return SOCKET_ERROR;
    int signalled = 0;
    for (ULONG i = 0; i < count; ++i) {
        const posix::PollEntry& e = entries[i];
        short revents = 0;
        if (e.readable) revents |= static_cast<short>(fds[i].events & POLLRDNORM);
        if (e.writable) revents |= static_cast<short>(fds[i].events & POLLWRNORM);
        if (e.error) revents |= POLLERR;
        if (e.hang_up) revents |= POLLHUP;
        if (e.invalid) revents |= POLLNVAL;
        fds[i].revents = revents;
        if (revents != 0) ++signalled;
    }
    return signalled;
}

u_short WSAAPI htons(u_short value) { return static_cast<u_short>((value << 8) | (value >> 8)); }

u_short WSAAPI ntohs(u_short value) { return htons(value); }

// Windows' u_long is 32 bits; the upper half of Linux's is ignored.
u_long WSAAPI htonl(u_long value) {
    const auto v = static_cast<std::uint32_t>(value);
    return ((v & 0xffu) << 24) | ((v & 0xff00u) << 8) | ((v >> 8) & 0xff00u) | (v >> 24);
}

u_long WSAAPI ntohl(u_long value) { return htonl(value); }

INT WSAAPI getaddrinfo(LPCSTR node, LPCSTR service, const ADDRINFOA* hints, PADDRINFOA* result) {
    if (!started()) return WSANOTINITIALISED;
    if (result == nullptr) {
        WSASetLastError(WSAEINVAL);
        return WSAEINVAL;
    }
    *result = nullptr;
    if (node == nullptr && service == nullptr) {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return WSAHOST_NOT_FOUND;
    }
    std::vector<posix::ResolvedAddress> found;
    const int status = posix::resolve(node, service, hints ? hints->ai_family : AF_UNSPEC,
                                      hints ? hints->ai_socktype : 0, hints ? hints->ai_protocol : 0,
                                      hints ? hints->ai_flags : 0, found);
    if (status != 0) {
        WSASetLastError(status);
        return status;
    }
    ADDRINFOA* head = nullptr;
    ADDRINFOA** tail = &head;
    for (const posix::ResolvedAddress& address : found) {
        auto* entry = new ADDRINFOA{};
        entry->ai_flags = hints ? hints->ai_flags : 0;
        entry->ai_family = address.windows_family;
        entry->ai_socktype = address.type;
        entry->ai_protocol = address.protocol;
        entry->ai_addrlen = address.address.size();
        entry->ai_addr = reinterpret_cast<sockaddr*>(new unsigned char[address.address.size()]);
        std::memcpy(entry->ai_addr, address.address.data(), address.address.size());
        if (!address.canonical_name.empty() && head == nullptr) {
            entry->ai_canonname = new char[address.canonical_name.size() + 1];
            std::memcpy(entry->ai_canonname, address.canonical_name.c_str(), address.canonical_name.size() + 1);
        }
        *tail = entry;
        tail = &entry->ai_next;
    }
    if (head == nullptr) {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return WSAHOST_NOT_FOUND;
    }
    *result = head;
    return 0;
}

void WSAAPI freeaddrinfo(PADDRINFOA info) {
    while (info != nullptr) {
        ADDRINFOA* next = info->ai_next;
        delete[] reinterpret_cast<unsigned char*>(info->ai_addr);
        delete[] info->ai_canonname;
        delete info;
        info = next;
    }
}

INT WSAAPI inet_pton(INT family, LPCSTR text, PVOID address) {
    if (text == nullptr || address == nullptr) return fail_winsock_call(WSAEFAULT);
    const int result = posix::text_to_address(family, text, address);
    if (result < 0) return fail_winsock_call(WSAEAFNOSUPPORT);
    return result;
}

LPCSTR WSAAPI inet_ntop(INT family, const void* address, LPSTR text, size_t size) {
    if (address == nullptr || text == nullptr) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    if (family != AF_INET && family != AF_INET6) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (!posix::address_to_text(family, address, text, size)) {
        WSASetLastError(WSAEINVAL);
        return nullptr;
    }
    return text;
}
