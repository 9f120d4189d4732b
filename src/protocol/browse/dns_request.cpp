#include "protocol/browse/dns_request.h"

#include <cstring>

#include "common/sdk_gaps.h"
#include "common/wide.h"
#include "protocol/browse/dns_callback_registry.h"

namespace corvantine::protocol {

namespace {

PVOID context_of(std::uint64_t id) { return reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(id)); }

std::uint64_t id_of(PVOID context) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context)); }

// UTF-16 to UTF-8, refusing unpaired surrogates.
std::optional<std::string> strict_utf8(PCWSTR text) {
    if (text == nullptr) return std::nullopt;
    const int units = static_cast<int>(std::wstring_view(text).size());
    if (units == 0) return std::string();
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, out.data(), length, nullptr, nullptr);
    return out;
}

bool reads_id(PCWSTR key) {
    const auto text = strict_utf8(key);
    return text && text->size() == 2 && ((*text)[0] == 'i' || (*text)[0] == 'I') &&
           ((*text)[1] == 'd' || (*text)[1] == 'D');
}

}  // namespace

Result<std::unique_ptr<DnsRequest>, IoError> dns_browse_start(std::string_view service_type,
                                                              const BrowseEvents::Sender& events) {
    auto request = std::make_unique<DnsRequest>();
    request->query_name = to_wide(std::string(service_type) + ".local");
    request->id = register_dns_callback(events);
    request->browse.Version = DNS_QUERY_REQUEST_VERSION1;
    request->browse.InterfaceIndex = 0;
    request->browse.QueryName = request->query_name.c_str();
    request->browse.pBrowseCallback = on_browse_result;
    request->browse.pQueryContext = context_of(request->id);
    const DNS_STATUS status = DnsServiceBrowse(&request->browse, &request->cancel);
    if (status != DNS_REQUEST_PENDING) {
        remove_dns_callback(request->id);
        return fail(IoError{IoErrorKind::Other, "Windows did not browse (error " + std::to_string(status) + ")"});
    }
    return request;
}

Result<std::unique_ptr<DnsRequest>, IoError> dns_resolve_start(std::string_view full_name,
                                                               const BrowseEvents::Sender& events) {
    auto request = std::make_unique<DnsRequest>();
    request->query_name = to_wide(full_name);
    request->id = register_dns_callback(events);
    request->resolve.Version = DNS_QUERY_REQUEST_VERSION1;
    request->resolve.InterfaceIndex = 0;
    request->resolve.QueryName = request->query_name.data();
    request->resolve.pResolveCompletionCallback = on_resolve_result;
    request->resolve.pQueryContext = context_of(request->id);
    const DNS_STATUS status = DnsServiceResolve(&request->resolve, &request->cancel);
    if (status != DNS_REQUEST_PENDING) {
        remove_dns_callback(request->id);
        return fail(
            IoError{IoErrorKind::Other, "Windows did not resolve it (error " + std::to_string(status) + ")"});
    }
    return request;
}

void cancel_resolve(DnsRequest& request) {
    if (request.cancel_asked) return;
    request.cancel_asked = true;
    DnsServiceResolveCancel(&request.cancel);
}

void WINAPI on_browse_result(DWORD status, PVOID context, PDNS_RECORD records) {
    const std::uint64_t id = id_of(context);
    for (auto* record = reinterpret_cast<PDNS_RECORDW>(records); record != nullptr; record = record->pNext) {
        if (record->wType != DNS_TYPE_PTR || record->Data.PTR.pNameHost == nullptr) continue;
        auto target = strict_utf8(record->Data.PTR.pNameHost);
        if (!target) continue;
        send_dns_event(id, PtrRecord{record->dwTtl == 0, std::move(*target)});
    }
    if (records != nullptr) DnsFree(records, DnsFreeRecordList);
    if (status != 0) send_dns_event(id, BrowseEnded{});
}

std::optional<std::string> txt_value_text(PCWSTR value) {
    auto text = strict_utf8(value);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<std::string> camera_id_of(const DNS_SERVICE_INSTANCE& instance) {
    if (instance.keys == nullptr) return std::nullopt;
    for (DWORD i = 0; i < instance.dwPropertyCount; ++i) {
        if (!reads_id(instance.keys[i])) continue;
        return txt_value_text(instance.values != nullptr ? instance.values[i] : nullptr);
    }
    return std::nullopt;
}

void WINAPI on_resolve_result(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    std::optional<Resolution> result;
    if (instance != nullptr && status == 0 && instance->ip4Address != nullptr) {
        Resolution found;
        std::memcpy(found.ipv4.data(), instance->ip4Address, 4);
        found.port = instance->wPort;
        found.camera_id = camera_id_of(*instance);
        result = std::move(found);
    }
    if (instance != nullptr) DnsServiceFreeInstance(instance);
    send_dns_event(id_of(context), Resolved{id_of(context), std::move(result)});
}

}  // namespace corvantine::protocol
