// The POSIX calls behind the Windows Sockets stand-in, with Linux's errors
// turned into the Windows Sockets codes Windows gives in the same situation.

#include "posix_sockets.h"

#include <corvantine_platform/sockets.h>

#include <memory>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace corvantine_platform {

namespace {
std::atomic<long long> refused_delay_ms{0};
}  // namespace

void set_refused_connect_delay(std::chrono::milliseconds delay) {
    refused_delay_ms.store(delay.count() > 0 ? delay.count() : 0);
}

std::chrono::milliseconds refused_connect_delay() { return std::chrono::milliseconds(refused_delay_ms.load()); }

}  // namespace corvantine_platform

namespace corvantine_platform::posix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWindowsInet = 2;
constexpr int kWindowsInet6 = 23;

int fail_socket_call(DWORD code) {
    SetLastError(code);
    return -1;
}

bool nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

DWORD socket_error_code(int error) {
    switch (error) {
        case EINTR: return WSAEINTR;
        case EBADF: return WSAENOTSOCK;
        case EACCES:
        case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE:
        case ENFILE: return WSAEMFILE;
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEWOULDBLOCK;
        case EALREADY: return WSAEALREADY;
        case ENOTSOCK: return WSAENOTSOCK;
        case EDESTADDRREQ: return WSAEDESTADDRREQ;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EPROTOTYPE: return WSAEPROTOTYPE;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP: return WSAEOPNOTSUPP;
        case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET: return WSAECONNRESET;
        case ENOBUFS: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        case ENOMEM: return WSA_NOT_ENOUGH_MEMORY;
        default: return WSAEINVAL;
    }
}

// The code of a failed receive or send. A blocking call whose time-out ran out
// fails on Windows with WSAETIMEDOUT; only a non-blocking one would block.
DWORD transfer_code(int fd, int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) return nonblocking(fd) ? WSAEWOULDBLOCK : WSAETIMEDOUT;
    if (error == EPIPE) {
        // Linux says EPIPE both after our own shutdown and after the peer's reset;
        // Windows tells them apart. A reset leaves the connection closed.
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE) {
            return WSAECONNRESET;
        }
        return WSAESHUTDOWN;
    }
    return socket_error_code(error);
}

int fail_errno() { return fail_socket_call(socket_error_code(errno)); }

// Linux reads a zero both at the peer's end and after our own shutdown of
// receiving; Windows refuses receives after the latter. The peer's FIN moves a
// connection out of these states, so an end read in one of them is ours.
bool receive_shut_here(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_FIN_WAIT1 || info.tcpi_state == TCP_FIN_WAIT2;
}

// Linux marks a socket readable (and, shut both ways, hung up) once receiving
// was shut down here, and so wakes every poll and receive waiting on it, from
// any handle. Windows reports no such event: only the next receive learns of
// it. A readiness seen while the connection is in one of the states above
// with no byte to read is that shutdown and nothing else.
bool only_shut_here(int fd) {
    int available = 0;
    return receive_shut_here(fd) && ::ioctl(fd, FIONREAD, &available) == 0 && available == 0;
}

// While a socket shut here is left out of a poll, the peer's doing (bytes, its
// end, a reset) is looked for this often.
constexpr int kShutRecheckMs = 20;

// Non-blocking connects made while refusals are held back, by descriptor,
// from connect() until the outcome is known and, for a refusal, reported.
struct HeldConnect {
    Clock::time_point until;  // when a refusal may be seen
    bool failed = false;      // Linux has ended the connect with `error`
    int error = 0;            // its errno, until SO_ERROR is read
};

struct HeldConnects {
    std::mutex lock;
    std::map<int, HeldConnect> by_fd;
};

HeldConnects& held_connects() {
    static HeldConnects connects;
    return connects;
}

enum class Connect {
    untouched,  // not held back: Linux's own answers stand
    under_way,  // as Linux sees it too
    held,       // refused, reported as under way until `until`
    failed,     // to be reported; `error` is still unread
};

struct ConnectState {
    Connect kind = Connect::untouched;
    Clock::time_point until;
    int error = 0;
};

// Where a held socket's connect stands, taking over its error from Linux
// (which clears it when read) once the connect has ended.
ConnectState connect_state(int fd) {
    HeldConnects& connects = held_connects();
    std::lock_guard<std::mutex> hold(connects.lock);
    if (connects.by_fd.empty()) return {};
    const auto found = connects.by_fd.find(fd);
    if (found == connects.by_fd.end()) return {};
    HeldConnect& c = found->second;
    if (!c.failed) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
        if (info.tcpi_state == TCP_SYN_SENT) return {Connect::under_way, c.until, 0};
        int error = 0;
        length = sizeof error;
        if (info.tcpi_state != TCP_CLOSE || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error == 0) {
            connects.by_fd.erase(found);
            return {};
        }
        c.failed = true;
        c.error = error;
        // Only a refusal is held back; other failures took their time already.
        if (error != ECONNREFUSED) c.until = Clock::now();
    }
    if (Clock::now() < c.until) return {Connect::held, c.until, 0};
    return {Connect::failed, c.until, c.error};
}

// The error of a held socket's ended connect, read once as SO_ERROR is; 0 while under way.
bool take_connect_error(int fd, int& error) {
    const ConnectState state = connect_state(fd);
    if (state.kind == Connect::untouched) return false;
    error = 0;
    if (state.kind == Connect::failed) {
        error = state.error;
        HeldConnects& connects = held_connects();
        std::lock_guard<std::mutex> hold(connects.lock);
        connects.by_fd.erase(fd);
    }
    return true;
}

void forget_connect(int fd) {
    HeldConnects& connects = held_connects();
    std::lock_guard<std::mutex> hold(connects.lock);
    connects.by_fd.erase(fd);
}

int linux_family(int windows_family) {
    switch (windows_family) {
        case 0: return AF_UNSPEC;
        case kWindowsInet: return AF_INET;
        case kWindowsInet6: return AF_INET6;
        default: return -1;
    }
}

int windows_family(int family) {
    switch (family) {
        case AF_INET: return kWindowsInet;
        case AF_INET6: return kWindowsInet6;
        default: return -1;
    }
}

// A Windows address into Linux's layout; the length Linux needs, or -1 with the error set.
int to_linux(const void* address, int length, sockaddr_storage& out) {
    if (address == nullptr || length < 2) return fail_socket_call(WSAEFAULT);
    unsigned short family;
    std::memcpy(&family, address, sizeof family);
    std::size_t needed;
    if (family == kWindowsInet) {
        needed = sizeof(sockaddr_in);
    } else if (family == kWindowsInet6) {
        needed = sizeof(sockaddr_in6);
    } else {
        return fail_socket_call(WSAEAFNOSUPPORT);
    }
    if (static_cast<std::size_t>(length) < needed) return fail_socket_call(WSAEFAULT);
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, address, needed);
    out.ss_family = static_cast<sa_family_t>(linux_family(family));
    return static_cast<int>(needed);
}

int to_windows(const sockaddr_storage& in, socklen_t in_length, void* address, int* length) {
    if (address == nullptr || length == nullptr) return 0;
    const int family = windows_family(in.ss_family);
    if (family < 0) return fail_socket_call(WSAEAFNOSUPPORT);
    if (*length < static_cast<int>(in_length)) return fail_socket_call(WSAEFAULT);
    std::memcpy(address, &in, in_length);
    const unsigned short code = static_cast<unsigned short>(family);
    std::memcpy(address, &code, sizeof code);
    *length = static_cast<int>(in_length);
    return 0;
}

struct LinuxOption {
    int level;
    int name;
};

LinuxOption linux_option(Option option) {
    switch (option) {
        case Option::ReuseAddress: return {SOL_SOCKET, SO_REUSEADDR};
        case Option::KeepAlive: return {SOL_SOCKET, SO_KEEPALIVE};
        case Option::SendBuffer: return {SOL_SOCKET, SO_SNDBUF};
        case Option::ReceiveBuffer: return {SOL_SOCKET, SO_RCVBUF};
        case Option::SendTimeout: return {SOL_SOCKET, SO_SNDTIMEO};
        case Option::ReceiveTimeout: return {SOL_SOCKET, SO_RCVTIMEO};
        case Option::Error: return {SOL_SOCKET, SO_ERROR};
        case Option::NoDelay: return {IPPROTO_TCP, TCP_NODELAY};
        case Option::KeepAliveIdle: return {IPPROTO_TCP, TCP_KEEPIDLE};
        case Option::KeepAliveInterval: return {IPPROTO_TCP, TCP_KEEPINTVL};
        case Option::KeepAliveCount: return {IPPROTO_TCP, TCP_KEEPCNT};
        case Option::MaxRetransmitTime: return {IPPROTO_TCP, TCP_USER_TIMEOUT};
    }
    return {SOL_SOCKET, SO_ERROR};
}

}  // namespace

int open_socket(int family, int type, int protocol) {
    const int af = linux_family(family);
    if (af <= 0) return fail_socket_call(WSAEAFNOSUPPORT);
    // Never inherited: test peers run as child processes.
    const int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fail_errno();
    forget_connect(fd);
    return fd;
}

int duplicate_socket(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? fail_errno() : copy;
}

int close_socket(int fd) {
    if (!is_socket(fd)) return fail_socket_call(WSAENOTSOCK);
    forget_connect(fd);
    ::close(fd);
    return 0;
}

bool is_socket(int fd) {
    struct stat status {};
    return fd >= 0 && fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

int bind_socket(int fd, const void* address, int length) {
    sockaddr_storage storage;
    const int size = to_linux(address, length, storage);
    if (size < 0) return -1;
    return ::bind(fd, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(size)) == 0 ? 0 : fail_errno();
}

int listen_socket(int fd, int backlog) {
    if (backlog > SOMAXCONN) backlog = SOMAXCONN;
    return ::listen(fd, backlog) == 0 ? 0 : fail_errno();
}

int accept_socket(int fd, void* address, int* length) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    int accepted;
    do {
        accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&storage), &size, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == ECONNABORTED);
    if (accepted < 0) return fail_socket_call(transfer_code(fd, errno));
    if (to_windows(storage, size, address, length) < 0) {
        ::close(accepted);
        return -1;
    }
    return accepted;
}

int connect_socket(int fd, const void* address, int length) {
    sockaddr_storage storage;
    const int size = to_linux(address, length, storage);
    if (size < 0) return -1;
    const ConnectState state = connect_state(fd);
    if (state.kind == Connect::under_way || state.kind == Connect::held) return fail_socket_call(WSAEALREADY);
    const auto delay = std::chrono::milliseconds(refused_delay_ms.load());
    const auto start = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(size)) == 0) return 0;
    const int error = errno;
    if (delay.count() > 0 && (error == EINPROGRESS || error == ECONNREFUSED)) {
        if (!nonblocking(fd)) {
            if (error == ECONNREFUSED) std::this_thread::sleep_until(start + delay);
            return fail_socket_call(socket_error_code(error));
        }
        // Windows reports every non-blocking connect as under way, a refusal included.
        const bool refused = error == ECONNREFUSED;
        std::lock_guard<std::mutex> hold(held_connects().lock);
        held_connects().by_fd[fd] = HeldConnect{start + delay, refused, refused ? ECONNREFUSED : 0};
        return fail_socket_call(WSAEWOULDBLOCK);
    }
    // Windows names a connection under way WSAEWOULDBLOCK, and a second connect WSAEALREADY.
    return fail_socket_call(socket_error_code(error));
}

int socket_name(int fd, void* address, int* length, bool peer) {
    if (address == nullptr || length == nullptr) return fail_socket_call(WSAEFAULT);
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &size)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
    if (result != 0) return fail_errno();
    return to_windows(storage, size, address, length);
}

int send_bytes(int fd, const char* data, int length, bool out_of_band) {
    if (length < 0 || (data == nullptr && length > 0)) return fail_socket_call(WSAEFAULT);
    // A write to a closed connection reports an error; it never raises SIGPIPE.
    const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | (out_of_band ? MSG_OOB : 0));
    return sent < 0 ? fail_socket_call(transfer_code(fd, errno)) : static_cast<int>(sent);
}

int receive_bytes(int fd, char* data, int length, bool peek, bool wait_all, bool out_of_band) {
    if (length < 0 || (data == nullptr && length > 0)) return fail_socket_call(WSAEFAULT);
    const int flags = (peek ? MSG_PEEK : 0) | (wait_all ? MSG_WAITALL : 0) | (out_of_band ? MSG_OOB : 0);
    if (nonblocking(fd) || out_of_band || length == 0) {
        const ssize_t received = ::recv(fd, data, static_cast<std::size_t>(length), flags);
        if (received < 0) return fail_socket_call(transfer_code(fd, errno));
        if (received == 0 && length > 0 && receive_shut_here(fd)) return fail_socket_call(WSAESHUTDOWN);
        return static_cast<int>(received);
    }
    // A blocking receive waits through poll_sockets, so that a shutdown made
    // while it waits leaves it waiting (until bytes, the peer's doing or its
    // time-out), as on Windows. A shutdown made before it is refused at once.
    DWORD timeout_ms = 0;
    if (get_option(fd, Option::ReceiveTimeout, &timeout_ms) != 0) return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int got = 0;
    for (;;) {
        const ssize_t received = ::recv(fd, data + got, static_cast<std::size_t>(length - got),
                                        (flags & ~MSG_WAITALL) | MSG_DONTWAIT);
        if (received > 0) {
            got += static_cast<int>(received);
            if (!wait_all || peek || got == length) return got;
            continue;
        }
        if (received == 0) {
            if (got == 0 && receive_shut_here(fd)) return fail_socket_call(WSAESHUTDOWN);
            return got;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return got > 0 ? got : fail_socket_call(transfer_code(fd, errno));
        int wait = -1;
        if (timeout_ms != 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return got > 0 ? got : fail_socket_call(WSAETIMEDOUT);
            wait = static_cast<int>(std::min<long long>(left, 0x7fffffff));
        }
        PollEntry entry;
        entry.fd = fd;
        entry.want_read = true;
        const int ready = poll_sockets(&entry, 1, wait);
        if (ready < 0) return got > 0 ? got : -1;
        if (ready == 0) return got > 0 ? got : fail_socket_call(WSAETIMEDOUT);
    }
}

int shutdown_socket(int fd, int how) {
    if (how < 0 || how > 2) return fail_socket_call(WSAEINVAL);
    // SD_RECEIVE, SD_SEND and SD_BOTH have Linux's values.
    return ::shutdown(fd, how) == 0 ? 0 : fail_errno();
}

int set_option(int fd, Option option, DWORD value) {
    const LinuxOption o = linux_option(option);
    int result;
    if (option == Option::SendTimeout || option == Option::ReceiveTimeout) {
        // Milliseconds with 0 for none, which Linux's zero timeval also means.
        timeval time{};
        time.tv_sec = static_cast<time_t>(value / 1000);
        time.tv_usec = static_cast<suseconds_t>((value % 1000) * 1000);
        result = ::setsockopt(fd, o.level, o.name, &time, sizeof time);
    } else if (option == Option::Error) {
        return fail_socket_call(WSAENOPROTOOPT);
    } else if (option == Option::MaxRetransmitTime) {
        // Seconds, with all ones for no limit, onto TCP_USER_TIMEOUT's milliseconds
        // (an int: longer limits are held at the longest it takes).
        constexpr DWORD kLongest = 0x7fffffff / 1000;
        const int milliseconds = value == 0xFFFFFFFFu ? 0 : static_cast<int>((value < kLongest ? value : kLongest) * 1000);
        result = ::setsockopt(fd, o.level, o.name, &milliseconds, sizeof milliseconds);
    } else {
        const int number = static_cast<int>(value);
        result = ::setsockopt(fd, o.level, o.name, &number, sizeof number);
    }
    return result == 0 ? 0 : fail_errno();
}

int get_option(int fd, Option option, DWORD* value) {
    const LinuxOption o = linux_option(option);
    if (option == Option::SendTimeout || option == Option::ReceiveTimeout) {
        timeval time{};
        socklen_t length = sizeof time;
        if (::getsockopt(fd, o.level, o.name, &time, &length) != 0) return fail_errno();
        *value = static_cast<DWORD>(time.tv_sec * 1000 + time.tv_usec / 1000);
        return 0;
    }
    int number = 0;
    if (option == Option::Error && take_connect_error(fd, number)) {
        *value = number == 0 ? 0 : socket_error_code(number);
        return 0;
    }
    socklen_t length = sizeof number;
    if (::getsockopt(fd, o.level, o.name, &number, &length) != 0) return fail_errno();
    if (option == Option::Error) {
        *value = number == 0 ? 0 : socket_error_code(number);
    } else if (option == Option::MaxRetransmitTime) {
        *value = static_cast<DWORD>(number) / 1000u;
    } else if (option == Option::SendBuffer || option == Option::ReceiveBuffer) {
        // Linux reports twice the size set, its own bookkeeping included; Windows
        // reports the size as set.
        *value = static_cast<DWORD>(number) / 2u;
    } else {
        *value = static_cast<DWORD>(number);
    }
    return 0;
}

int set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return fail_errno();
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0 ? 0 : fail_errno();
}

int bytes_readable(int fd, DWORD* count) {
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0) return fail_errno();
    *count = static_cast<DWORD>(available);
    return 0;
}

int poll_sockets(PollEntry* entries, unsigned count, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    // A few sockets, the usual call, need no heap.
    pollfd few_fds[8];
    bool few_shut[8] = {};
    std::vector<pollfd> many_fds(count > 8 ? count : 0);
    const std::unique_ptr<bool[]> many_shut(count > 8 ? new bool[count]() : nullptr);
    pollfd* const fds = count > 8 ? many_fds.data() : few_fds;
    // Sockets whose only news is a shutdown made here sit out, and are looked
    // at again every kShutRecheckMs for what the peer does.
    bool* const shut = count > 8 ? many_shut.get() : few_shut;
    // Sockets whose refused connect is held back sit out until their hold ends.
    ConnectState few_connects[8];
    std::vector<ConnectState> many_connects(count > 8 ? count : 0);
    ConnectState* const connects = count > 8 ? many_connects.data() : few_connects;
    for (;;) {
        bool any_shut = false;
        std::optional<Clock::time_point> hold_ends;
        for (unsigned i = 0; i < count; ++i) {
            connects[i] = shut[i] ? ConnectState{} : connect_state(entries[i].fd);
            const bool held = connects[i].kind == Connect::held;
            if (held) hold_ends = std::min(hold_ends.value_or(connects[i].until), connects[i].until);
            fds[i].fd = shut[i] || held ? -1 : entries[i].fd;
            fds[i].events =
                static_cast<short>((entries[i].want_read ? POLLIN : 0) | (entries[i].want_write ? POLLOUT : 0));
            fds[i].revents = 0;
            any_shut = any_shut || shut[i];
        }
        const auto now = Clock::now();
        int wait = -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            wait = static_cast<int>(std::clamp<long long>(left, 0, 0x7fffffff));
        }
        if (any_shut && (wait < 0 || wait > kShutRecheckMs)) wait = kShutRecheckMs;
        if (hold_ends) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*hold_ends - now).count();
            const int until_hold = static_cast<int>(std::clamp<long long>(left, 0, 0x7fffffff));
            if (wait < 0 || wait > until_hold) wait = until_hold;
        }
        const int ready = ::poll(fds, count, wait);
        if (ready < 0 && errno != EINTR) return fail_errno();
        bool rejoined = false;
        int signalled = 0;
        for (unsigned i = 0; i < count; ++i) {
            PollEntry& e = entries[i];
            if (shut[i]) {
                if (!only_shut_here(e.fd)) {
                    shut[i] = false;
                    rejoined = true;
                }
                continue;
            }
            const short r = ready > 0 ? fds[i].revents : 0;
            e.readable = (r & POLLIN) != 0;
            e.writable = (r & POLLOUT) != 0;
            e.error = (r & POLLERR) != 0;
            e.hang_up = (r & POLLHUP) != 0;
            e.invalid = (r & POLLNVAL) != 0;
            if (connects[i].kind == Connect::held) {
                // Sat out; once its hold has ended it is polled again.
                e.readable = e.writable = e.error = e.hang_up = false;
                if (connect_state(e.fd).kind != Connect::held) rejoined = true;
                continue;
            }
            if (connects[i].kind != Connect::untouched) {
                // The connect may have ended while polling: a refusal is hidden
                // until its hold ends, and its error, taken over, still shows.
                const ConnectState state = connect_state(e.fd);
                if (state.kind == Connect::held || state.kind == Connect::under_way) {
                    e.readable = e.writable = e.error = e.hang_up = false;
                } else if (state.kind == Connect::failed) {
                    e.error = e.error || state.error != 0;
                }
            }
            if ((e.readable || e.hang_up) && !e.error && !e.invalid && only_shut_here(e.fd)) {
                e.readable = false;
                e.hang_up = false;
                shut[i] = !e.writable;
            }
            if (e.readable || e.writable || e.error || e.hang_up || e.invalid) ++signalled;
        }
        if (signalled > 0) return signalled;
        if (!rejoined && timeout_ms >= 0 && Clock::now() >= deadline) return 0;
    }
}

int resolve(const char* node, const char* service, int family, int type, int protocol, int flags,
            std::vector<ResolvedAddress>& out) {
    addrinfo hints{};
    hints.ai_family = linux_family(family);
    if (hints.ai_family < 0) return WSAEAFNOSUPPORT;
    hints.ai_socktype = type;
    hints.ai_protocol = protocol;
    // Windows' AI_PASSIVE, AI_CANONNAME and AI_NUMERICHOST have Linux's values; AI_NUMERICSERV does not.
    hints.ai_flags = (flags & 0x7) | ((flags & 0x8) ? AI_NUMERICSERV : 0);
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(node, service, &hints, &list);
    switch (status) {
        case 0: break;
        case EAI_NONAME:
        case EAI_ADDRFAMILY: return WSAHOST_NOT_FOUND;
        case EAI_NODATA: return WSANO_DATA;
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_FAIL: return WSANO_RECOVERY;
        case EAI_FAMILY: return WSAEAFNOSUPPORT;
        case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
        case EAI_SERVICE: return WSATYPE_NOT_FOUND;
        case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
        case EAI_BADFLAGS: return WSAEINVAL;
        case EAI_SYSTEM: return socket_error_code(errno);
        default: return WSANO_RECOVERY;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        const int windows = windows_family(entry->ai_family);
        if (windows < 0) continue;
        ResolvedAddress address;
        address.windows_family = windows;
        address.type = entry->ai_socktype;
        address.protocol = entry->ai_protocol;
        sockaddr_storage storage{};
        std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
        address.address.resize(entry->ai_addrlen);
        int length = static_cast<int>(entry->ai_addrlen);
        to_windows(storage, entry->ai_addrlen, address.address.data(), &length);
        if (entry->ai_canonname != nullptr) address.canonical_name = entry->ai_canonname;
        out.push_back(std::move(address));
    }
    ::freeaddrinfo(list);
    return 0;
}

int text_to_address(int family, const char* text, void* address) {
    const int af = linux_family(family);
    if (af <= 0) return -1;
    return ::inet_pton(af, text, address);
}

bool address_to_text(int family, const void* address, char* text, std::size_t size) {
    const int af = linux_family(family);
    if (af <= 0) return false;
    return ::inet_ntop(af, address, text, static_cast<socklen_t>(size)) != nullptr;
}

}  // namespace corvantine_platform::posix
