#pragma once
// The POSIX side of the Windows Sockets stand-in. Only plain types cross here,
// because the Windows and the Linux socket headers cannot meet in one file.
// Addresses are in Windows' layout (which differs from Linux's only in the
// family codes). Every call that fails sets the thread's last error to a
// Windows Sockets code and returns -1.

#include <windows.h>

#include <string>
#include <vector>

namespace corvantine_platform::posix {

// The Windows socket options the stand-in knows, by meaning.
enum class Option {
    ReuseAddress,
    KeepAlive,
    SendBuffer,
    ReceiveBuffer,
    SendTimeout,     // milliseconds, 0 = none
    ReceiveTimeout,  // milliseconds, 0 = none
    Error,           // read only: the pending error as a Windows Sockets code
    NoDelay,
    KeepAliveIdle,      // seconds
    KeepAliveInterval,  // seconds
    KeepAliveCount,
    MaxRetransmitTime,  // seconds
};

int open_socket(int windows_family, int type, int protocol);
int duplicate_socket(int fd);
int close_socket(int fd);
bool is_socket(int fd);

int bind_socket(int fd, const void* address, int length);
int listen_socket(int fd, int backlog);
int accept_socket(int fd, void* address, int* length);
int connect_socket(int fd, const void* address, int length);
int socket_name(int fd, void* address, int* length, bool peer);

int send_bytes(int fd, const char* data, int length, bool out_of_band);
int receive_bytes(int fd, char* data, int length, bool peek, bool wait_all, bool out_of_band);
int shutdown_socket(int fd, int how);

int set_option(int fd, Option option, DWORD value);
int get_option(int fd, Option option, DWORD* value);
int set_nonblocking(int fd, bool on);
int bytes_readable(int fd, DWORD* count);

struct PollEntry {
    int fd = -1;
    bool want_read = false;
    bool want_write = false;
    // Results.
    bool readable = false;
    bool writable = false;
    bool error = false;
    bool hang_up = false;
    bool invalid = false;
};
int poll_sockets(PollEntry* entries, unsigned count, int timeout_ms);

struct ResolvedAddress {
    int windows_family = 0;
    int type = 0;
    int protocol = 0;
    std::vector<unsigned char> address;  // Windows layout
    std::string canonical_name;
};
// 0 or a Windows Sockets code.
int resolve(const char* node, const char* service, int windows_family, int type, int protocol, int windows_flags,
            std::vector<ResolvedAddress>& out);

// 1, 0 (not an address) or -1 (unknown family).
int text_to_address(int windows_family, const char* text, void* address);
bool address_to_text(int windows_family, const void* address, char* text, std::size_t size);

}  // namespace corvantine_platform::posix
