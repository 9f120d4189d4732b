#pragma once
// Name lookups that tests put in place of the system's: one that asks a DNS
// server that never answers, one that lists ::1 before 127.0.0.1 as Windows
// does for localhost.

#include <cstdint>

#include "protocol/ws/socket.h"

namespace corvantine::test {

// A UDP socket on 127.0.0.1 that takes DNS queries and never answers them.
class SilentDnsServer {
public:
    SilentDnsServer();
    ~SilentDnsServer();
    SilentDnsServer(const SilentDnsServer&) = delete;
    SilentDnsServer& operator=(const SilentDnsServer&) = delete;

    // Queries that reached it so far (reads what is waiting, without blocking long).
    int queries_received();

private:
    protocol::Socket socket_;
};

// While alive, names are looked up at the silent server (a query, then a wait of
// 10 s for its answer, as a system resolver retries) or, for "localhost", give
// ::1 first and 127.0.0.1 second.
class NameLookupInPlace {
public:
    explicit NameLookupInPlace(const SilentDnsServer& server);
    NameLookupInPlace();  // localhost with ::1 first
    ~NameLookupInPlace();
    NameLookupInPlace(const NameLookupInPlace&) = delete;
    NameLookupInPlace& operator=(const NameLookupInPlace&) = delete;
};

}  // namespace corvantine::test
