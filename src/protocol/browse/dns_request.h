#pragma once
// One outstanding DNS-SD browse or resolve and the callbacks Windows makes for it.
// Windows reads the request until its last callback, so a DnsRequest stays at
// one address (it lives behind a unique_ptr) until that callback's event has
// been handled, or is left allocated for good.

#include <windows.h>
#include <windns.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "protocol/browse/browse_event.h"
#include "protocol/ws/io_error.h"

namespace corvantine::protocol {

struct DnsRequest {
    std::wstring query_name;
    DNS_SERVICE_BROWSE_REQUEST browse{};
    DNS_SERVICE_RESOLVE_REQUEST resolve{};
    std::uint64_t id = 0;
    DNS_SERVICE_CANCEL cancel{};
    bool cancel_asked = false;
};

// Browses "{service type}.local"; the request is registered under a new id.
Result<std::unique_ptr<DnsRequest>, IoError> dns_browse_start(std::string_view service_type,
                                                              const BrowseEvents::Sender& events);

// Resolves one instance by its full DNS name.
Result<std::unique_ptr<DnsRequest>, IoError> dns_resolve_start(std::string_view full_name,
                                                               const BrowseEvents::Sender& events);

// Asks Windows to cancel a resolve, once.
void cancel_resolve(DnsRequest& request);

// The callbacks, on Windows' threads: they only turn what they get into events.
void WINAPI on_browse_result(DWORD status, PVOID context, PDNS_RECORD records);
void WINAPI on_resolve_result(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance);

// A TXT value as text: nothing when absent, not valid UTF-16 or empty.
std::optional<std::string> txt_value_text(PCWSTR value);

// The camera id of a resolved instance: the value of its first key that reads
// "id" in any ASCII case.
std::optional<std::string> camera_id_of(const DNS_SERVICE_INSTANCE& instance);

}  // namespace corvantine::protocol
