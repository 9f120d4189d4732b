#include "protocol/announce/service_announcement.h"

#include <windows.h>
#include <windns.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "common/sdk_gaps.h"
#include "common/wide.h"
#include "protocol/announce/host_name.h"

namespace corvantine::protocol {

// What Windows is handed for one registration. It lives until its last
// reference goes: the announcement's own, and one for each completion still
// to come, since Windows calls back after a drop or a wait that gave up too.
struct AnnounceContext {
    std::atomic<int> references{1};
    DNS_SERVICE_REGISTER_REQUEST request{};

    std::mutex lock;
    std::condition_variable ready;
    bool listening = true;
    bool completed = false;
    DWORD status = 0;
    std::optional<std::string> name;  // the instance name Windows reported
};

namespace {

// Every context alive, so that one whose completion Windows never makes is
// still held by someone rather than lost.
struct LiveContexts {
    std::mutex lock;
    std::set<AnnounceContext*> contexts;
};

LiveContexts& live_contexts() {
    static auto* live = new LiveContexts;
    return *live;
}

AnnounceContext* make_context() {
    auto* context = new AnnounceContext;
    std::lock_guard<std::mutex> hold(live_contexts().lock);
    live_contexts().contexts.insert(context);
    return context;
}

void release(AnnounceContext* context) {
    if (context->references.fetch_sub(1) != 1) return;
    {
        std::lock_guard<std::mutex> hold(live_contexts().lock);
        live_contexts().contexts.erase(context);
    }
    if (context->request.pServiceInstance != nullptr) DnsServiceFreeInstance(context->request.pServiceInstance);
    delete context;
}

void WINAPI on_register_complete(DWORD status, PVOID query_context, PDNS_SERVICE_INSTANCE instance) {
    auto* context = static_cast<AnnounceContext*>(query_context);
    std::optional<std::string> name;
    if (instance != nullptr) {
        if (instance->pszInstanceName != nullptr) name = from_wide(instance->pszInstanceName);
        DnsServiceFreeInstance(instance);
    }
    {
        std::lock_guard<std::mutex> hold(context->lock);
        if (context->listening && !context->completed) {
            context->completed = true;
            context->status = status;
            context->name = std::move(name);
            context->ready.notify_all();
        }
    }
    release(context);
}

// Withdraws the registration; the completion of that, if Windows makes one,
// holds its own reference.
void withdraw(AnnounceContext* context) {
    context->references.fetch_add(1);
    if (DnsServiceDeRegister(&context->request, nullptr) != DNS_REQUEST_PENDING) release(context);
}

void stop_listening(AnnounceContext* context) {
    std::lock_guard<std::mutex> hold(context->lock);
    context->listening = false;
}

std::string decimal(DWORD status) { return std::to_string(status); }

}  // namespace

ServiceAnnouncement& ServiceAnnouncement::operator=(ServiceAnnouncement&& other) noexcept {
    if (this != &other) {
        if (context_ != nullptr) {
            withdraw(context_);
            release(context_);
        }
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

ServiceAnnouncement::~ServiceAnnouncement() {
    if (context_ == nullptr) return;
    withdraw(context_);
    release(context_);
}

std::optional<std::string> strip_service_suffix(std::string_view full_name, std::string_view suffix) {
    if (full_name.size() < suffix.size() || full_name.substr(full_name.size() - suffix.size()) != suffix) {
        return std::nullopt;
    }
    return std::string(full_name.substr(0, full_name.size() - suffix.size()));
}

Result<std::pair<ServiceAnnouncement, std::string>, IoError> announce_service(const AnnounceRequest& request) {
    auto host = dns_host_name();
    if (!host) return fail(std::move(host.error()));
    const std::string label = request.instance_label ? *request.instance_label : *host;
    const std::wstring service_name = to_wide(label + "." + request.service_type + ".local");
    const std::wstring host_name = to_wide(*host + ".local");
    const std::wstring key = request.txt_key ? to_wide(*request.txt_key) : std::wstring();
    const std::wstring value = to_wide(request.txt_value);
    PCWSTR keys[] = {key.c_str()};
    PCWSTR values[] = {value.c_str()};
    const DWORD properties = request.txt_key ? 1 : 0;
    PDNS_SERVICE_INSTANCE instance =
        DnsServiceConstructInstance(service_name.c_str(), host_name.c_str(), nullptr, nullptr, request.port, 0, 0,
                                    properties, properties ? keys : nullptr, properties ? values : nullptr);
    if (instance == nullptr) return fail(IoError{IoErrorKind::Other, "Windows could not describe the announcement"});

    AnnounceContext* context = make_context();
    context->request.Version = DNS_QUERY_REQUEST_VERSION1;
    context->request.InterfaceIndex = 0;
    context->request.pServiceInstance = instance;
    context->request.pRegisterCompletionCallback = on_register_complete;
    context->request.pQueryContext = context;
    context->request.hCredentials = nullptr;
    context->request.unicastEnabled = FALSE;
    context->references.fetch_add(1);  // the completion's
    const DWORD status = DnsServiceRegister(&context->request, nullptr);
    if (status != DNS_REQUEST_PENDING) {
        release(context);  // no completion comes
        release(context);
        return fail(IoError{IoErrorKind::Other, "Windows did not take the announcement (error " + decimal(status) + ")"});
    }
    ServiceAnnouncement announcement(context);
    if (!request.wait) {
        stop_listening(context);
        return std::pair<ServiceAnnouncement, std::string>(std::move(announcement), label);
    }

    std::unique_lock<std::mutex> hold(context->lock);
    const bool answered =
        context->ready.wait_for(hold, std::chrono::seconds(10), [&] { return context->completed; });
    context->listening = false;
    const DWORD answer = context->status;
    const std::optional<std::string> reported = context->name;
    hold.unlock();
    if (!answered) return fail(IoError{IoErrorKind::TimedOut, "Windows did not answer"});
    if (answer != 0) {
        return fail(IoError{IoErrorKind::Other, "Windows did not announce it (error " + decimal(answer) + ")"});
    }
    std::optional<std::string> registered;
    if (reported) registered = strip_service_suffix(*reported, "." + request.service_type + ".local");
    return std::pair<ServiceAnnouncement, std::string>(std::move(announcement), registered ? *registered : *host);
}

}  // namespace corvantine::protocol
