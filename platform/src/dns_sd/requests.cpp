// DnsServiceBrowse, DnsServiceResolve, DnsServiceRegister, DnsServiceDeRegister
// and their cancels over the simulated network, and the test's control of it.

#include <windns.h>

#include <cstring>

#include "calls.h"
#include "dns_sd/network.h"

namespace corvantine_platform::dns_sd {

namespace {

std::uint64_t number_of(const DNS_SERVICE_CANCEL* cancel) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cancel->reserved));
}

// A registration's callbacks are keyed by its record, which the caller keeps
// across DnsServiceDeRegister.
std::uint64_t record_key(const void* record) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(record)) | (std::uint64_t{1} << 63);
}

// One browse callback. The last one forgets the request.
void deliver_browse(std::uint64_t number, DWORD status, const Service* service, bool goodbye, bool last) {
    Network& net = network();
    PDNS_SERVICE_BROWSE_CALLBACK callback;
    PVOID context;
    PDNS_RECORD records = nullptr;
    {
        std::lock_guard<std::mutex> hold(net.lock);
        auto found = net.requests.find(number);
        if (found == net.requests.end()) return;
        auto* record = static_cast<PDNS_SERVICE_BROWSE_REQUEST>(found->second.record);
        callback = record->pBrowseCallback;
        context = record->pQueryContext;
        if (service != nullptr) {
            records = goodbye ? make_goodbye_record(*service, record->QueryName)
                              : make_announcement_records(*service, record->QueryName);
        }
        if (last) net.requests.erase(found);
    }
    meet_before_callback(net);
    callback(status, context, records);
}

void tell_browses(Network& net, const Service& service, bool goodbye) {
    for (auto& [number, request] : net.requests) {
        if (request.kind != RequestKind::browse || request.over) continue;
        if (!instance_of_type(service.instance, request.query)) continue;
        queue_task(net, std::chrono::milliseconds(0), Task{number, false, [number = number, service, goodbye] {
                                                               deliver_browse(number, 0, &service, goodbye, false);
                                                           }});
    }
}

// One resolve callback, the request's only one.
void deliver_resolve(std::uint64_t number, DWORD status, std::optional<Service> answer) {
    Network& net = network();
    PDNS_SERVICE_RESOLVE_COMPLETE callback;
    PVOID context;
    {
        std::lock_guard<std::mutex> hold(net.lock);
        auto found = net.requests.find(number);
        if (found == net.requests.end()) return;
        auto* record = static_cast<PDNS_SERVICE_RESOLVE_REQUEST>(found->second.record);
        callback = record->pResolveCompletionCallback;
        context = record->pQueryContext;
        net.requests.erase(found);
    }
    PDNS_SERVICE_INSTANCE instance = nullptr;
    if (answer) {
        instance = make_instance(answer->instance, answer->host, answer->ipv4, nullptr, answer->port, 0, 0,
                                 answer->txt);
    }
    meet_before_callback(net);
    callback(status, context, instance);
}

const Service* find_service(Network& net, std::wstring_view instance) {
    for (const Service& service : net.services) {
        if (same_dns_name(service.instance, instance)) return &service;
    }
    return nullptr;
}

// Queues the answer a resolve gets from the service as it is now.
void answer_resolve(Network& net, std::uint64_t number, const Request& request) {
    const Service* service = find_service(net, request.query);
    if (service == nullptr) {
        queue_task(net, std::chrono::milliseconds(0),
                   [number] { deliver_resolve(number, DNS_ERROR_RCODE_NAME_ERROR, std::nullopt); });
    } else if (service->answer == ResolveAnswer::fails) {
        const DWORD status = service->status;
        queue_task(net, service->delay, [number, status] { deliver_resolve(number, status, std::nullopt); });
    } else {
        queue_task(net, service->delay, [number, answer = *service] { deliver_resolve(number, 0, answer); });
    }
}

void deliver_registration(PDNS_SERVICE_REGISTER_REQUEST record, DWORD status,
                          std::optional<std::wstring> name, std::wstring host, WORD port) {
    // Read when the callback is made: the caller's record must still be there.
    PDNS_SERVICE_REGISTER_COMPLETE callback = record->pRegisterCompletionCallback;
    PVOID context = record->pQueryContext;
    PDNS_SERVICE_INSTANCE instance =
        name ? make_instance(*name, host, std::nullopt, nullptr, port, 0, 0, {}) : nullptr;
    meet_before_callback(network());
    callback(status, context, instance);
}

void remove_service(Network& net, std::wstring_view instance) {
    for (auto at = net.services.begin(); at != net.services.end(); ++at) {
        if (!same_dns_name(at->instance, instance)) continue;
        const Service gone = *at;
        net.services.erase(at);
        tell_browses(net, gone, true);
        return;
    }
}

void put_service(Network& net, Service service) {
    for (Service& known : net.services) {
        if (same_dns_name(known.instance, service.instance)) {
            known = service;
            tell_browses(net, known, false);
            return;
        }
    }
    net.services.push_back(std::move(service));
    tell_browses(net, net.services.back(), false);
}

}  // namespace

void publish(Service service) {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    put_service(net, std::move(service));
}

void withdraw(const std::wstring& instance) {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    remove_service(net, instance);
}

void announce_again(const std::wstring& instance) {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    if (const Service* service = find_service(net, instance)) tell_browses(net, *service, false);
}

void end_browses(DWORD status) {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    for (auto& [number, request] : net.requests) {
        if (request.kind != RequestKind::browse || request.over) continue;
        request.over = true;
        queue_task(net, std::chrono::milliseconds(0),
                   Task{number, true, [number = number, status] { deliver_browse(number, status, nullptr, false, true); }});
    }
}

void release_held_resolves(const std::wstring& instance) {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    for (auto& [number, request] : net.requests) {
        if (request.kind != RequestKind::resolve || !request.held) continue;
        if (!instance.empty() && !same_dns_name(request.query, instance)) continue;
        request.held = false;
        const Service* service = find_service(net, request.query);
        if (service == nullptr) {
            queue_task(net, std::chrono::milliseconds(0), [number = number] {
                deliver_resolve(number, DNS_ERROR_RCODE_NAME_ERROR, std::nullopt);
            });
        } else {
            queue_task(net, std::chrono::milliseconds(0),
                       [number = number, answer = *service] { deliver_resolve(number, 0, answer); });
        }
    }
}

}  // namespace corvantine_platform::dns_sd

DNS_STATUS WINAPI DnsServiceBrowse(PDNS_SERVICE_BROWSE_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel) {
    using namespace corvantine_platform::dns_sd;
    CORVANTINE_ENTER("DnsServiceBrowse");
    if (pRequest == nullptr || pCancel == nullptr || pRequest->Version != DNS_QUERY_REQUEST_VERSION1 ||
        pRequest->QueryName == nullptr || pRequest->QueryName[0] == 0 || pRequest->pBrowseCallback == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    const std::uint64_t number = net.next_number++;
    net.requests.emplace(number, Request{RequestKind::browse, pRequest, lower_dns_name(pRequest->QueryName)});
    pCancel->reserved = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(number));
    for (const Service& service : net.services) {
        if (!instance_of_type(service.instance, pRequest->QueryName)) continue;
        queue_task(net, std::chrono::milliseconds(0),
                   Task{number, false, [number, service] { deliver_browse(number, 0, &service, false, false); }});
    }
    return DNS_REQUEST_PENDING;
}

DNS_STATUS WINAPI DnsServiceBrowseCancel(PDNS_SERVICE_CANCEL pCancelHandle) {
    using namespace corvantine_platform::dns_sd;
    CORVANTINE_ENTER("DnsServiceBrowseCancel");
    if (pCancelHandle == nullptr) return ERROR_INVALID_PARAMETER;
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    const std::uint64_t number = number_of(pCancelHandle);
    auto found = net.requests.find(number);
    if (found == net.requests.end() || found->second.kind != RequestKind::browse) return ERROR_INVALID_PARAMETER;
    if (found->second.over) return ERROR_CANCELLED;
    found->second.over = true;
    found->second.cancel_asked = true;
    queue_task(net, std::chrono::milliseconds(0),
               Task{number, true, [number] { deliver_browse(number, ERROR_CANCELLED, nullptr, false, true); }});
    return ERROR_SUCCESS;
}

DNS_STATUS WINAPI DnsServiceResolve(PDNS_SERVICE_RESOLVE_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel) {
    using namespace corvantine_platform::dns_sd;
    CORVANTINE_ENTER("DnsServiceResolve");
    if (pRequest == nullptr || pCancel == nullptr || pRequest->Version != DNS_QUERY_REQUEST_VERSION1 ||
        pRequest->QueryName == nullptr || pRequest->QueryName[0] == 0 ||
        pRequest->pResolveCompletionCallback == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    const std::uint64_t number = net.next_number++;
    Request request{RequestKind::resolve, pRequest, pRequest->QueryName};
    net.resolve_queries.push_back(pRequest->QueryName);
    pCancel->reserved = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(number));
    const Service* service = find_service(net, request.query);
    const ResolveAnswer answer = service ? service->answer : ResolveAnswer::fails;
    request.held = answer == ResolveAnswer::held;
    auto& kept = net.requests.emplace(number, std::move(request)).first->second;
    if (answer != ResolveAnswer::held && answer != ResolveAnswer::on_cancel) answer_resolve(net, number, kept);
    return DNS_REQUEST_PENDING;
}

DNS_STATUS WINAPI DnsServiceResolveCancel(PDNS_SERVICE_CANCEL pCancelHandle) {
    using namespace corvantine_platform::dns_sd;
    CORVANTINE_ENTER("DnsServiceResolveCancel");
    if (pCancelHandle == nullptr) return ERROR_INVALID_PARAMETER;
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    const std::uint64_t number = number_of(pCancelHandle);
    auto found = net.requests.find(number);
    if (found == net.requests.end() || found->second.kind != RequestKind::resolve) return ERROR_INVALID_PARAMETER;
    if (found->second.cancel_asked) return ERROR_CANCELLED;
    found->second.cancel_asked = true;
    if (!found->second.held) {
        queue_task(net, std::chrono::milliseconds(0),
                   [number] { deliver_resolve(number, ERROR_CANCELLED, std::nullopt); });
    }
    return ERROR_SUCCESS;
}

DWORD WINAPI DnsServiceRegister(PDNS_SERVICE_REGISTER_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel) {
    using namespace corvantine_platform::dns_sd;
    CORVANTINE_ENTER("DnsServiceRegister");
    if (pRequest == nullptr || pRequest->Version != DNS_QUERY_REQUEST_VERSION1 ||
        pRequest->pServiceInstance == nullptr || pRequest->pServiceInstance->pszInstanceName == nullptr ||
        pRequest->pRegisterCompletionCallback == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const DNS_SERVICE_INSTANCE& instance = *pRequest->pServiceInstance;
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    RegisterScript script;
    if (!net.register_scripts.empty()) {
        script = net.register_scripts.front();
        net.register_scripts.pop_front();
    }
    Service service;
    service.instance = script.reported_name ? *script.reported_name : std::wstring(instance.pszInstanceName);
    service.host = instance.pszHostName ? instance.pszHostName : L"";
    if (instance.ip4Address != nullptr) {
        std::array<std::uint8_t, 4> octets;
        std::memcpy(octets.data(), instance.ip4Address, 4);
        service.ipv4 = octets;
    } else {
        service.ipv4 = host_address();
    }
    service.port = instance.wPort;
    for (DWORD i = 0; i < instance.dwPropertyCount; ++i) {
        service.txt.emplace_back(instance.keys[i], instance.values[i] ? instance.values[i] : L"");
    }
    const std::uint64_t number = net.next_number++;
    Request request{RequestKind::registration, pRequest, service.instance};
    net.requests.emplace(number, std::move(request));
    if (pCancel != nullptr) pCancel->reserved = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(number));
    if (script.status == 0) put_service(net, service);
    if (!script.never) {
        queue_task(net, script.delay,
                   Task{record_key(pRequest), false,
                        [pRequest, status = script.status, name = service.instance, host = service.host,
                         port = service.port] { deliver_registration(pRequest, status, name, host, port); }});
    }
    return DNS_REQUEST_PENDING;
}

DWORD WINAPI DnsServiceDeRegister(PDNS_SERVICE_REGISTER_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel) {
    using namespace corvantine_platform::dns_sd;
    CORVANTINE_ENTER("DnsServiceDeRegister");
    (void)pCancel;
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    ++net.deregister_calls;
    for (auto at = net.requests.begin(); at != net.requests.end(); ++at) {
        if (at->second.kind != RequestKind::registration || at->second.record != pRequest) continue;
        remove_service(net, at->second.query);
        net.requests.erase(at);
        queue_task(net, std::chrono::milliseconds(0),
                   Task{record_key(pRequest), true,
                        [pRequest] { deliver_registration(pRequest, 0, std::nullopt, L"", 0); }});
        return DNS_REQUEST_PENDING;
    }
    return ERROR_INVALID_PARAMETER;
}

DWORD WINAPI DnsServiceRegisterCancel(PDNS_SERVICE_CANCEL pCancelHandle) {
    using namespace corvantine_platform::dns_sd;
    CORVANTINE_ENTER("DnsServiceRegisterCancel");
    if (pCancelHandle == nullptr) return ERROR_INVALID_PARAMETER;
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    auto found = net.requests.find(number_of(pCancelHandle));
    if (found == net.requests.end() || found->second.kind != RequestKind::registration) {
        return ERROR_INVALID_PARAMETER;
    }
    auto* record = static_cast<PDNS_SERVICE_REGISTER_REQUEST>(found->second.record);
    remove_service(net, found->second.query);
    net.requests.erase(found);
    queue_task(net, std::chrono::milliseconds(0),
               Task{record_key(record), true,
                    [record] { deliver_registration(record, ERROR_CANCELLED, std::nullopt, L"", 0); }});
    return ERROR_SUCCESS;
}
