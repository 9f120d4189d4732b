#include "plugin/hub/fetch_camera_list.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "common/windows_error.h"
#include "plugin/hub/hub_address.h"
#include "plugin/hub/query.h"
#include "protocol/wire/utf8.h"

namespace corvantine::plugin {

namespace {

using Clock = std::chrono::steady_clock;

std::string not_answering(const std::string& why) { return "Tessary is not answering: " + why; }

std::string last_socket_error() { return os_error_text(static_cast<DWORD>(WSAGetLastError())); }

class SocketGuard {
public:
    explicit SocketGuard(SOCKET s) : socket_(s) {}
    ~SocketGuard() { closesocket(socket_); }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    SOCKET get() const { return socket_; }

private:
    SOCKET socket_;
};

// "host:port", "[v6]:port": host and port apart; nothing when there is no port.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& host_port) {
    std::size_t colon;
    std::string host;
    if (host_port.starts_with('[')) {
        const std::size_t close = host_port.find(']');
        if (close == std::string::npos || close + 1 >= host_port.size() || host_port[close + 1] != ':') {
            return std::nullopt;
        }
        host = host_port.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = host_port.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = host_port.substr(0, colon);
    }
    return std::pair(host, host_port.substr(colon + 1));
}

// Decimal digits of a value up to 65535; service names are not looked up.
bool is_port(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A connect that gives up after the time-out; the socket is blocking again afterwards.
Result<void, std::string> connect_within(SOCKET s, const sockaddr* address, int length, int timeout_ms) {
    u_long non_blocking = 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return fail(last_socket_error());
    if (connect(s, address, length) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(last_socket_error());
        WSAPOLLFD entry{s, POLLWRNORM, 0};
        const int ready = WSAPoll(&entry, 1, timeout_ms);
        if (ready < 0) return fail(last_socket_error());
        if (ready == 0) return fail(os_error_text(WSAETIMEDOUT));
        int error = 0;
        int size = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
            return fail(last_socket_error());
        }
        if (error != 0) return fail(os_error_text(static_cast<DWORD>(error)));
    }
    u_long blocking = 0;
    if (ioctlsocket(s, FIONBIO, &blocking) != 0) return fail(last_socket_error());
    return Ok{};
}

Result<void, std::string> send_all(SOCKET s, std::string_view data) {
    while (!data.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        const int sent = send(s, data.data(), chunk, 0);
        if (sent <= 0) return fail(last_socket_error());
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return Ok{};
}

// Everything until Tessary closes, within the deadline and the size limit.
Result<std::string, std::string> read_answer(SOCKET s, Clock::time_point deadline) {
    std::string answer;
    char buffer[16384];
    for (;;) {
        WSAPOLLFD entry{s, POLLRDNORM, 0};
        const int ready = WSAPoll(&entry, 1, remaining_ms(deadline));
        if (ready < 0) return fail(last_socket_error());
        if (ready == 0) return fail(os_error_text(WSAETIMEDOUT));
        const int received = recv(s, buffer, sizeof buffer, 0);
        if (received < 0) return fail(last_socket_error());
        if (received == 0) return answer;
        if (answer.size() + static_cast<std::size_t>(received) > kCameraListAnswerLimit) {
            return fail(std::string("the answer is over 8 MiB"));
        }
        answer.append(buffer, static_cast<std::size_t>(received));
    }
}

bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const protocol::Utf8Step step = protocol::utf8_step(text, at);
        if (!step.valid) return false;
        at += step.length;
    }
    return true;
}

}  // namespace

Result<CameraList, std::string> fetch_camera_list(const SourceSettings& settings) {
    auto host_port = hub_host_port(settings);
    if (!host_port) return fail(std::move(host_port.error()));
    auto key_header = camera_key_header(settings);
    if (!key_header) return fail(std::move(key_header.error()));
    const std::string query = query_string(camera_list_query(settings));

    const auto parts = split_host_port(*host_port);
    if (!parts) return fail(not_answering("invalid socket address"));
    if (!is_port(parts->second)) return fail(not_answering("invalid port value"));
    ADDRINFOA hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOA* found = nullptr;
    const INT resolved = getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found);
    if (resolved != 0) return fail(not_answering(os_error_text(static_cast<DWORD>(resolved))));
    if (found == nullptr) return fail(not_answering(*host_port + " did not resolve"));

    // Only the first address is tried.
    const SOCKET raw = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (raw == INVALID_SOCKET) {
        const std::string error = last_socket_error();
        freeaddrinfo(found);
        return fail(not_answering(error));
    }
    SocketGuard s(raw);
    auto connected = connect_within(s.get(), found->ai_addr, static_cast<int>(found->ai_addrlen),
                                    kCameraListConnectTimeoutMs);
    freeaddrinfo(found);
    if (!connected) return fail(not_answering(connected.error()));
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCameraListAnswerDeadlineMs);
    const DWORD read_timeout = kCameraListAnswerDeadlineMs;
    if (setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&read_timeout),
                   sizeof read_timeout) != 0) {
        return fail(not_answering(last_socket_error()));
    }

    std::string request = "GET " + std::string(kCameraListPath) + query + " HTTP/1.1\r\nHost: " + *host_port + "\r\n";
    if (*key_header) request += (*key_header)->first + ": " + (*key_header)->second + "\r\n";
    request += "Connection: close\r\n\r\n";
    if (auto sent = send_all(s.get(), request); !sent) return fail(not_answering(sent.error()));

    auto answer = read_answer(s.get(), deadline);
    if (!answer) return fail(not_answering(answer.error()));
    if (!is_utf8(*answer)) return fail(not_answering("stream did not contain valid UTF-8"));

    const std::size_t blank = answer->find("\r\n\r\n");
    if (blank == std::string::npos) return fail(std::string("Tessary's answer was cut short"));
    const std::string_view head = std::string_view(*answer).substr(0, blank);
    if (!head.starts_with("HTTP/1.1 200")) {
        std::string_view line = head.substr(0, head.find('\n'));
        if (line.ends_with('\r')) line.remove_suffix(1);
        return fail("Tessary refused: " + std::string(line));
    }
    return parse_camera_list(std::string_view(*answer).substr(blank + 4));
}

}  // namespace corvantine::plugin
