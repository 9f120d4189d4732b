#include "support/name_lookups.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace corvantine::test {

namespace {

std::atomic<std::uint16_t> g_server_port{0};

// A standard query for the name's A record.
std::vector<char> dns_query(const std::string& name) {
    std::vector<char> q = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<char>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
    return q;
}

INT WSAAPI ask_silent_server(LPCSTR host, LPCSTR, const ADDRINFOA*, PADDRINFOA* result) {
    *result = nullptr;
    protocol::Socket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(g_server_port.load());
    if (!s.valid() || connect(s.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return WSANO_RECOVERY;
    const std::vector<char> query = dns_query(host);
    if (send(s.get(), query.data(), static_cast<int>(query.size()), 0) < 0) return WSANO_RECOVERY;
    if (!s.set_read_timeout(std::chrono::seconds(10))) return WSANO_RECOVERY;
    char answer[512];
    if (recv(s.get(), answer, sizeof answer, 0) > 0) return WSANO_RECOVERY;  // it never answers
    return WSATRY_AGAIN;
}

INT WSAAPI localhost_v6_first(LPCSTR host, LPCSTR service, const ADDRINFOA* hints, PADDRINFOA* result) {
    *result = nullptr;
    if (std::string(host) != "localhost") return WSAHOST_NOT_FOUND;
    ADDRINFOA numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    PADDRINFOA v6 = nullptr;
    PADDRINFOA v4 = nullptr;
    if (const INT status = getaddrinfo("::1", service, &numeric, &v6); status != 0) return status;
    if (const INT status = getaddrinfo("127.0.0.1", service, &numeric, &v4); status != 0) {
        freeaddrinfo(v6);
        return status;
    }
    PADDRINFOA tail = v6;
    while (tail->ai_next != nullptr) tail = tail->ai_next;
    tail->ai_next = v4;
    *result = v6;
    return 0;
}

}  // namespace

SilentDnsServer::SilentDnsServer() {
    static_cast<void>(protocol::ensure_winsock());
    socket_ = protocol::Socket(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        if (auto local = socket_.local_address()) g_server_port.store(local->port());
    }
}

SilentDnsServer::~SilentDnsServer() { g_server_port.store(0); }

int SilentDnsServer::queries_received() {
    int count = 0;
    char datagram[512];
    while (true) {
        auto ready = socket_.wait_readable(count == 0 ? 2000 : 0);
        if (!ready || !*ready) return count;
        if (recv(socket_.get(), datagram, sizeof datagram, 0) <= 0) return count;
        ++count;
    }
}

NameLookupInPlace::NameLookupInPlace(const SilentDnsServer&) { protocol::set_name_lookup(&ask_silent_server); }
NameLookupInPlace::NameLookupInPlace() { protocol::set_name_lookup(&localhost_v6_first); }
NameLookupInPlace::~NameLookupInPlace() { protocol::set_name_lookup(nullptr); }

}  // namespace corvantine::test
