// Children in the Windows build. Its tests run under wine, and their children
// are Linux programs (Python peers, x265, ffmpeg); wine hands a Linux child its
// standard input and output only when they are sockets, and reports no exit
// code. So the child's input and output are two loopback socket pairs, and
// child_stdio.py (see there) runs the program and reports its exit on a
// connection of its own to a port the test listens on.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/child_process.h"

namespace corvantine::test {

struct ChildProcess::Parts {
    SOCKET in = INVALID_SOCKET;
    SOCKET out = INVALID_SOCKET;
    SOCKET status_listener = INVALID_SOCKET;
    SOCKET status = INVALID_SOCKET;
    bool running = false;
    int exit_code = -1;
};

namespace {

void close_socket(SOCKET& s) {
    if (s != INVALID_SOCKET) closesocket(s);
    s = INVALID_SOCKET;
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// One argument as the command-line parser reads it back.
std::wstring quoted(const std::string& argument) {
    const std::wstring text = wide(argument);
    if (!text.empty() && text.find_first_of(L" \t\n\v\"") == std::wstring::npos) return text;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : text) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// A Linux path as wine's drive for the root sees it.
std::wstring windows_path(const std::string& path) {
    std::wstring out = wide(path);
    std::replace(out.begin(), out.end(), L'/', L'\\');
    return path.starts_with('/') ? L"Z:" + out : out;
}

// A connected pair of loopback sockets: ours and the child's (inheritable).
bool socket_pair(SOCKET listener, const sockaddr_in& address, SOCKET& ours, SOCKET& theirs) {
    // Not overlapped: a Linux child gets it as a plain descriptor.
    theirs = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (theirs == INVALID_SOCKET) return false;
    if (connect(theirs, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    sockaddr_in own{};
    int own_length = sizeof own;
    if (getsockname(theirs, reinterpret_cast<sockaddr*>(&own), &own_length) != 0) return false;
    // Other test programs dial loopback ports they believe closed, and the
    // listener's port may be one of them: only the connection made here is taken.
    for (int tries = 0; tries < 16; ++tries) {
        ours = accept(listener, nullptr, nullptr);
        if (ours == INVALID_SOCKET) return false;
        sockaddr_in peer{};
        int peer_length = sizeof peer;
        if (getpeername(ours, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 && peer.sin_port == own.sin_port &&
            peer.sin_addr.s_addr == own.sin_addr.s_addr) {
            return SetHandleInformation(reinterpret_cast<HANDLE>(theirs), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
        }
        close_socket(ours);
    }
    return false;
}

SOCKET loopback_listener(sockaddr_in& address) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener != INVALID_SOCKET && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener, 4) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        return listener;
    }
    close_socket(listener);
    return INVALID_SOCKET;
}

bool wait_readable(SOCKET s, std::chrono::milliseconds timeout) {
    WSAPOLLFD entry{s, POLLRDNORM, 0};
    const auto ms = std::clamp<long long>(timeout.count(), 0, 0x7fffffff);
    return WSAPoll(&entry, 1, static_cast<INT>(ms)) > 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildEnvironment& environment)
    : parts_(std::make_unique<Parts>()) {
    static const bool winsock = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!winsock || argv.empty()) return;

    sockaddr_in address{};
    SOCKET listener = loopback_listener(address);
    sockaddr_in status_address{};
    parts_->status_listener = loopback_listener(status_address);
    SOCKET theirs[2] = {INVALID_SOCKET, INVALID_SOCKET};
    const bool ready = listener != INVALID_SOCKET && parts_->status_listener != INVALID_SOCKET &&
                       socket_pair(listener, address, parts_->in, theirs[0]) &&
                       socket_pair(listener, address, parts_->out, theirs[1]);
    close_socket(listener);

    if (ready) {
        std::vector<std::string> line = {CORVANTINE_PYTHON, std::string(CORVANTINE_SUPPORT_DIR) + "/child_stdio.py",
                                         std::to_string(ntohs(status_address.sin_port))};
        for (const auto& [name, value] : environment) {
            line.push_back(value ? "--set" : "--unset");
            line.push_back(value ? name + "=" + *value : name);
        }
        line.push_back("--");
        line.insert(line.end(), argv.begin(), argv.end());
        std::wstring command;
        for (const std::string& argument : line) {
            if (!command.empty()) command.push_back(L' ');
            command += quoted(argument);
        }
        const std::wstring application = windows_path(CORVANTINE_PYTHON);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = reinterpret_cast<HANDLE>(theirs[0]);
        startup.hStdOutput = reinterpret_cast<HANDLE>(theirs[1]);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION process{};
        if (CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &process)) {
            // Wine starts a Linux child without a process handle and leaves a
            // stray value in the thread's field, which may be another handle of
            // ours: only a real pair is closed. The status channel tells the rest.
            if (process.hProcess) {
                CloseHandle(process.hThread);
                CloseHandle(process.hProcess);
            }
            parts_->running = true;
        }
    }
    for (SOCKET& s : theirs) close_socket(s);
    if (!parts_->running) {
        close_socket(parts_->in);
        close_socket(parts_->out);
        close_socket(parts_->status_listener);
    }
}

ChildProcess::~ChildProcess() {
    if (parts_->running) kill();
    close_socket(parts_->in);
    close_socket(parts_->out);
    close_socket(parts_->status);
    close_socket(parts_->status_listener);
}

bool ChildProcess::started() const { return parts_->running || parts_->exit_code >= 0; }

bool ChildProcess::write(std::string_view bytes) {
    while (!bytes.empty() && parts_->in != INVALID_SOCKET) {
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
        const int sent = send(parts_->in, bytes.data(), chunk, 0);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return bytes.empty();
}

void ChildProcess::close_input() {
    if (parts_->in != INVALID_SOCKET) shutdown(parts_->in, SD_SEND);
    close_socket(parts_->in);
}

ChildProcess::Read ChildProcess::read(std::string& into, std::chrono::milliseconds timeout) {
    if (parts_->out == INVALID_SOCKET) return Read::End;
    if (!wait_readable(parts_->out, timeout)) return Read::TimedOut;
    char buffer[65536];
    const int n = recv(parts_->out, buffer, sizeof buffer, 0);
    if (n <= 0) return Read::End;
    into.append(buffer, static_cast<std::size_t>(n));
    return Read::Data;
}

namespace {

// child_stdio.py's connection, which it makes as it starts and opens with
// "started\n"; another program's connection to the port is refused.
SOCKET accept_status(SOCKET& listener) {
    constexpr std::string_view kGreeting = "started\n";
    SOCKET status = INVALID_SOCKET;
    for (int tries = 0; tries < 16 && status == INVALID_SOCKET; ++tries) {
        if (listener == INVALID_SOCKET || !wait_readable(listener, std::chrono::seconds(60))) break;
        status = accept(listener, nullptr, nullptr);
        std::string greeting;
        while (status != INVALID_SOCKET && greeting.size() < kGreeting.size() &&
               wait_readable(status, std::chrono::seconds(60))) {
            char c = 0;
            if (recv(status, &c, 1, 0) != 1) break;
            greeting.push_back(c);
        }
        if (greeting != kGreeting) close_socket(status);
    }
    close_socket(listener);
    return status;
}

}  // namespace

int ChildProcess::wait() {
    close_input();
    if (!parts_->running) return parts_->exit_code;
    if (parts_->status == INVALID_SOCKET) parts_->status = accept_status(parts_->status_listener);
    std::string status;
    char buffer[256];
    for (;;) {
        const int n = parts_->status == INVALID_SOCKET ? 0 : recv(parts_->status, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        status.append(buffer, static_cast<std::size_t>(n));
    }
    close_socket(parts_->status);
    parts_->running = false;
    if (status.starts_with("exit ")) parts_->exit_code = std::atoi(status.c_str() + 5);
    return parts_->exit_code;
}

void ChildProcess::kill() {
    // child_stdio.py ends the program when its status connection is closed for writing.
    if (parts_->running && parts_->status == INVALID_SOCKET) parts_->status = accept_status(parts_->status_listener);
    if (parts_->status != INVALID_SOCKET) shutdown(parts_->status, SD_SEND);
    wait();
}

}  // namespace corvantine::test
