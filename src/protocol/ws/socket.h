#pragma once
// An owned TCP socket handle and the blocking calls the camera links make on it.
// Every call reports failure as an IoError; the handle is closed when dropped.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "protocol/ws/io_error.h"

namespace corvantine::protocol {

// Starts Windows Sockets once for the process. It is never cleaned up: the
// module may be unloaded while the system still tears down, and WSACleanup must
// not run from a DLL's unload.
Result<void, IoError> ensure_winsock();

// An IPv4 or IPv6 address with its port.
struct SocketAddress {
    sockaddr_storage storage{};
    int length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    std::uint16_t port() const;
    // "127.0.0.1:1432" or "[::1]:1432".
    std::string to_string() const;
};

// Every address that "host:port" (or "[v6]:port") resolves to, in the
// resolver's order; none when it names no port or resolves to no address.
// Resolver failures are errors. A numeric address is read at once; a name is
// looked up on a thread of its own, and a lookup that has not ended by the
// deadline is the time-out's error (the lookup is left to end by itself).
Result<std::vector<SocketAddress>, IoError> resolve_host_port(std::string_view authority,
                                                              std::chrono::steady_clock::time_point deadline);

// The system's name lookup, getaddrinfo's shape; a test may put a resolver of
// its own in its place. Not called for numeric addresses.
using NameLookup = decltype(&getaddrinfo);
void set_name_lookup(NameLookup lookup);

class Socket {
public:
    Socket() = default;
    explicit Socket(SOCKET handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    SOCKET get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_SOCKET; }
    SOCKET release();
    void reset();  // closes the handle

    // Connects within the timeout (above zero) and returns a blocking socket.
    static Result<Socket, IoError> connect(const SocketAddress& address, std::chrono::milliseconds timeout);
    // Tries the addresses in order until one takes the connection, all within the
    // deadline; the last failure when none does, the time-out's error when the
    // deadline passed first.
    static Result<Socket, IoError> connect_any(std::span<const SocketAddress> addresses,
                                               std::chrono::steady_clock::time_point deadline);

    // Writes every byte; a send that takes nothing is an error.
    Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) const;
    // One receive; 0 means the peer ended the stream. On a socket that does not
    // wait, "nothing yet" is a WouldBlock error without a text: its callers act
    // on the kind alone, and a reader that polls so makes no text it drops.
    Result<std::size_t, IoError> read(std::span<std::uint8_t> into) const;
    // Reads exactly into.size() bytes; an end before that is an UnexpectedEnd error.
    Result<void, IoError> read_exact(std::span<std::uint8_t> into) const;
    // Waits for normal data (or the end) up to timeout_ms (0 polls); false on time-out.
    Result<bool, IoError> wait_readable(int timeout_ms) const;
    // The bytes a receive can take now without waiting (0 when none).
    Result<std::size_t, IoError> bytes_readable() const;

    // Time-outs of blocking reads and writes; nothing clears it. Zero is refused:
    // Windows reads a zero as "no time-out".
    Result<void, IoError> set_read_timeout(std::optional<std::chrono::milliseconds> timeout) const;
    Result<void, IoError> set_write_timeout(std::optional<std::chrono::milliseconds> timeout) const;
    Result<void, IoError> set_nodelay(bool on) const;
    Result<void, IoError> set_nonblocking(bool on) const;
    // A DWORD-valued option, such as SO_KEEPALIVE or TCP_KEEPALIVE.
    Result<void, IoError> set_option(int level, int name, DWORD value) const;

    // A second handle of the same connection; shutting either down ends both.
    Result<Socket, IoError> duplicate() const;
    // how is SD_RECEIVE, SD_SEND or SD_BOTH.
    Result<void, IoError> shutdown(int how = SD_BOTH) const;

    Result<SocketAddress, IoError> local_address() const;
    Result<SocketAddress, IoError> peer_address() const;

private:
    Result<void, IoError> set_timeout(int name, std::optional<std::chrono::milliseconds> timeout) const;

    SOCKET handle_ = INVALID_SOCKET;
};

}  // namespace corvantine::protocol
