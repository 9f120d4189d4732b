#include "protocol/ws/socket.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/thread_name.h"

namespace corvantine::protocol {

namespace {

IoError last() { return IoError::last_socket_error(); }

}  // namespace

Result<void, IoError> ensure_winsock() {
    static std::once_flag once;
    static int status = 0;
    std::call_once(once, [] {
        WSADATA data;
        status = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (status != 0) return fail(IoError::os(static_cast<DWORD>(status)));
    return Ok{};
}

std::uint16_t SocketAddress::port() const {
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

std::string SocketAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    const bool v6 = storage.ss_family == AF_INET6;
    const void* address = v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr);
    if ((!v6 && storage.ss_family != AF_INET) || inet_ntop(storage.ss_family, address, text, sizeof text) == nullptr) {
        return {};
    }
    std::string out;
    if (v6) out.push_back('[');
    out.append(text);
    if (v6) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(port()));
    return out;
}

namespace {

std::atomic<NameLookup> g_name_lookup{&getaddrinfo};

struct Lookup {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    int status = 0;
    std::vector<SocketAddress> addresses;
};

// Runs one lookup and keeps its IPv4 and IPv6 addresses in order.
int look_up(NameLookup lookup, const std::string& host, const std::string& port, int flags,
            std::vector<SocketAddress>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* list = nullptr;
    const int status = lookup(host.c_str(), port.c_str(), &hints, &list);
    if (status != 0) return status;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = static_cast<int>(entry->ai_addrlen);
        out.push_back(address);
    }
    freeaddrinfo(list);
    return 0;
}

IoError timed_out() { return IoError::os(WSAETIMEDOUT); }

}  // namespace

void set_name_lookup(NameLookup lookup) { g_name_lookup.store(lookup != nullptr ? lookup : &getaddrinfo); }

Result<std::vector<SocketAddress>, IoError> resolve_host_port(std::string_view authority,
                                                              std::chrono::steady_clock::time_point deadline) {
    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') {
            return std::vector<SocketAddress>{};
        }
        host = authority.substr(1, close - 1);
        port = authority.substr(close + 2);
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) return std::vector<SocketAddress>{};
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535) {
        return std::vector<SocketAddress>{};
    }
    if (auto started = ensure_winsock(); !started) return fail(std::move(started).error());
    const std::string host_text(host);
    const std::string port_text(port);

    // A numeric address needs no lookup and no time.
    std::vector<SocketAddress> numeric;
    const int status = look_up(&getaddrinfo, host_text, port_text, AI_NUMERICHOST, numeric);
    if (status == 0) return numeric;

    // The lookup thread shares its state and copies its texts, so one that
    // overruns the deadline ends harmlessly after its caller has gone: Winsock
    // is never cleaned up and OBS does not unmap a module's code.
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host_text, port_text, resolver = g_name_lookup.load()] {
            name_this_thread("corvantine-resolve");
            std::vector<SocketAddress> found;
            const int result = look_up(resolver, host_text, port_text, 0, found);
            const std::lock_guard hold(lookup->lock);
            lookup->status = result;
            lookup->addresses = std::move(found);
            lookup->done = true;
            lookup->ended.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        return fail(IoError{IoErrorKind::Other, "no thread for the name lookup: " + std::string(error.what())});
    }
    std::unique_lock hold(lookup->lock);
    if (!lookup->ended.wait_until(hold, deadline, [&] { return lookup->done; })) return fail(timed_out());
    if (lookup->status == WSAHOST_NOT_FOUND || lookup->status == WSANO_DATA) return std::vector<SocketAddress>{};
    if (lookup->status != 0) return fail(IoError::os(static_cast<DWORD>(lookup->status)));
    return std::move(lookup->addresses);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = other.release();
    }
    return *this;
}

SOCKET Socket::release() {
    const SOCKET handle = handle_;
    handle_ = INVALID_SOCKET;
    return handle;
}

void Socket::reset() {
    if (handle_ != INVALID_SOCKET) closesocket(handle_);
    handle_ = INVALID_SOCKET;
}

Result<Socket, IoError> Socket::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return fail(IoError{IoErrorKind::InvalidInput, "a connect time-out must be above zero"});
    if (auto started = ensure_winsock(); !started) return fail(std::move(started).error());
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (!socket.valid()) return fail(last());
    if (auto set = socket.set_nonblocking(true); !set) return fail(std::move(set).error());
    if (::connect(socket.get(), address.get(), address.length) != 0) {
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) return fail(IoError::os(static_cast<DWORD>(code)));
        WSAPOLLFD entry{socket.get(), POLLWRNORM, 0};
        const auto wait = std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX);
        const int ready = WSAPoll(&entry, 1, static_cast<INT>(wait));
        if (ready < 0) return fail(last());
        if (ready == 0) return fail(IoError::os(WSAETIMEDOUT));
        DWORD error = 0;
        int length = sizeof error;
        if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
            return fail(last());
        }
        if (error != 0) return fail(IoError::os(error));
        if ((entry.revents & (POLLERR | POLLHUP)) != 0) return fail(IoError::os(WSAECONNREFUSED));
    }
    if (auto set = socket.set_nonblocking(false); !set) return fail(std::move(set).error());
    return socket;
}

Result<Socket, IoError> Socket::connect_any(std::span<const SocketAddress> addresses,
                                           std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    // A refused connect can take seconds on Windows, so each next address is
    // dialed 250 ms after the one before, or at once when that one failed; the
    // first connection made wins.
    constexpr std::chrono::milliseconds kStagger{250};
    if (auto started = ensure_winsock(); !started) return fail(std::move(started).error());
    std::vector<Socket> pending;
    std::optional<IoError> last_failure;
    std::size_t next = 0;
    Clock::time_point next_due = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return fail(timed_out());
        if (next < addresses.size() && (pending.empty() || now >= next_due)) {
            const SocketAddress& address = addresses[next++];
            next_due = now + kStagger;
            Socket socket(::socket(address.storage.ss_family, SOCK_STREAM, IPPROTO_TCP));
            if (!socket.valid()) {
                last_failure = last();
                continue;
            }
            if (auto set = socket.set_nonblocking(true); !set) {
                last_failure = std::move(set).error();
                continue;
            }
            if (::connect(socket.get(), address.get(), address.length) == 0) {
                if (auto set = socket.set_nonblocking(false); !set) return fail(std::move(set).error());
                return socket;
            }
            const int code = WSAGetLastError();
            if (code != WSAEWOULDBLOCK) {
                last_failure = IoError::os(static_cast<DWORD>(code));
                continue;
            }
            pending.push_back(std::move(socket));
            continue;
        }
        if (pending.empty()) return fail(last_failure ? std::move(*last_failure) : timed_out());
        const auto until = next < addresses.size() ? std::min(deadline, next_due) : deadline;
        const auto wait = std::max<std::chrono::milliseconds::rep>(
            std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 1);
        std::vector<WSAPOLLFD> entries;
        for (const Socket& socket : pending) entries.push_back({socket.get(), POLLWRNORM, 0});
        const int ready = WSAPoll(entries.data(), static_cast<ULONG>(entries.size()),
                                  static_cast<INT>(std::min<std::chrono::milliseconds::rep>(wait, INT_MAX)));
        if (ready < 0) return fail(last());
        for (std::size_t i = entries.size(); i-- > 0;) {
            if (entries[i].revents == 0) continue;
            DWORD error = 0;
            int length = sizeof error;
            if (getsockopt(entries[i].fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
                last_failure = last();
            } else if (error != 0) {
                last_failure = IoError::os(error);
            } else if ((entries[i].revents & (POLLERR | POLLHUP)) != 0) {
                last_failure = IoError::os(WSAECONNREFUSED);
            } else {
                Socket won = std::move(pending[i]);
                if (auto set = won.set_nonblocking(false); !set) return fail(std::move(set).error());
                return won;
            }
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

Result<void, IoError> Socket::write_all(std::span<const std::uint8_t> bytes) const {
    while (!bytes.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        const int sent = send(handle_, reinterpret_cast<const char*>(bytes.data()), chunk, 0);
        if (sent < 0) {
            if (WSAGetLastError() == WSAEINTR) continue;
            return fail(last());
        }
        if (sent == 0) return fail(IoError{IoErrorKind::Other, "the connection took no more bytes"});
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return Ok{};
}

Result<std::size_t, IoError> Socket::read(std::span<std::uint8_t> into) const {
    const int chunk = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
    const int received = recv(handle_, reinterpret_cast<char*>(into.data()), chunk, 0);
    if (received < 0) {
        const int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK) return fail(IoError{IoErrorKind::WouldBlock, {}, static_cast<DWORD>(code)});
        return fail(IoError::os(static_cast<DWORD>(code)));
    }
    return static_cast<std::size_t>(received);
}

Result<void, IoError> Socket::read_exact(std::span<std::uint8_t> into) const {
    while (!into.empty()) {
        auto got = read(into);
        if (!got) {
            if (got.error().kind == IoErrorKind::Interrupted) continue;
            return fail(std::move(got).error());
        }
        if (*got == 0) return fail(IoError{IoErrorKind::UnexpectedEnd, "the connection ended before all its bytes arrived"});
        into = into.subspan(*got);
    }
    return Ok{};
}

Result<bool, IoError> Socket::wait_readable(int timeout_ms) const {
    WSAPOLLFD entry{handle_, POLLRDNORM, 0};
    const int ready = WSAPoll(&entry, 1, std::max(timeout_ms, 0));
    if (ready < 0) return fail(last());
    return ready > 0;
}

Result<std::size_t, IoError> Socket::bytes_readable() const {
    u_long count = 0;
    if (ioctlsocket(handle_, FIONREAD, &count) != 0) return fail(last());
    return static_cast<std::size_t>(count);
}

Result<void, IoError> Socket::set_timeout(int name, std::optional<std::chrono::milliseconds> timeout) const {
    DWORD milliseconds = 0;
    if (timeout) {
        if (timeout->count() <= 0) return fail(IoError{IoErrorKind::InvalidInput, "a time-out must be above zero"});
        milliseconds = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(timeout->count(), 0x7fffffff));
    }
    if (setsockopt(handle_, SOL_SOCKET, name, reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds) != 0) {
        return fail(last());
    }
    return Ok{};
}

Result<void, IoError> Socket::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) const {
    return set_timeout(SO_RCVTIMEO, timeout);
}

Result<void, IoError> Socket::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) const {
    return set_timeout(SO_SNDTIMEO, timeout);
}

Result<void, IoError> Socket::set_nodelay(bool on) const { return set_option(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

Result<void, IoError> Socket::set_nonblocking(bool on) const {
    u_long mode = on ? 1 : 0;
    if (ioctlsocket(handle_, FIONBIO, &mode) != 0) return fail(last());
    return Ok{};
}

Result<void, IoError> Socket::set_option(int level, int name, DWORD value) const {
    if (setsockopt(handle_, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) return fail(last());
    return Ok{};
}

Result<Socket, IoError> Socket::duplicate() const {
    WSAPROTOCOL_INFOW info;
    if (WSADuplicateSocketW(handle_, GetCurrentProcessId(), &info) != 0) return fail(last());
    Socket copy(WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                           WSA_FLAG_NO_HANDLE_INHERIT));
    if (!copy.valid()) return fail(last());
    return copy;
}

Result<void, IoError> Socket::shutdown(int how) const {
    if (::shutdown(handle_, how) != 0) return fail(last());
    return Ok{};
}

Result<SocketAddress, IoError> Socket::local_address() const {
    SocketAddress address;
    address.length = sizeof address.storage;
    if (getsockname(handle_, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) return fail(last());
    return address;
}

Result<SocketAddress, IoError> Socket::peer_address() const {
    SocketAddress address;
    address.length = sizeof address.storage;
    if (getpeername(handle_, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) return fail(last());
    return address;
}

}  // namespace corvantine::protocol
