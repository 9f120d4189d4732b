// The simulated network and its callback thread.

#include "dns_sd/network.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <sstream>
#include <string>

namespace corvantine_platform::dns_sd {

namespace {

void run_callbacks(Network& net) {
    SetThreadDescription(GetCurrentThread(), L"dns-sd-callback");
    std::unique_lock<std::mutex> hold(net.lock);
    for (;;) {
        if (net.tasks.empty()) {
            net.wake.wait(hold);
            continue;
        }
        const auto due = net.tasks.begin()->first;
        if (Clock::now() < due) {
            net.wake.wait_until(hold, due);
            continue;
        }
        std::function<void()> task = std::move(net.tasks.begin()->second);
        net.tasks.erase(net.tasks.begin());
        net.running_task = true;
        hold.unlock();
        task();
        hold.lock();
        net.running_task = false;
        ++net.callbacks_made;
        net.wake.notify_all();
    }
}

// A process that cannot reach publish (OBS loading the module, which keeps its
// own copy of this layer) finds the phones of CORVANTINE_SIMULATED_PHONES on its
// network: entries "label,id,a.b.c.d,port" separated by ';', in ASCII.
Network* seed_from_environment(Network* net) {
    const char* phones = std::getenv("CORVANTINE_SIMULATED_PHONES");
    if (phones == nullptr) return net;
    std::stringstream entries(phones);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        std::stringstream fields(entry);
        std::string label, id, address, port;
        if (!std::getline(fields, label, ',') || !std::getline(fields, id, ',') ||
            !std::getline(fields, address, ',') || !std::getline(fields, port, ',')) {
            continue;
        }
        in_addr ipv4{};
        if (inet_pton(AF_INET, address.c_str(), &ipv4) != 1) continue;
        Service service;
        service.instance = std::wstring(label.begin(), label.end()) + L"._corvantine-camera._tcp.local";
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &ipv4, 4);
        service.ipv4 = bytes;
        service.port = static_cast<std::uint16_t>(std::atoi(port.c_str()));
        service.txt = {{L"id", std::wstring(id.begin(), id.end())}};
        net->services.push_back(std::move(service));
    }
    return net;
}

}  // namespace

Network& network() {
    // Never destroyed: callbacks may still be due when the process ends.
    static Network* net = seed_from_environment(new Network);
    return *net;
}

void queue_task(Network& net, std::chrono::milliseconds delay, std::function<void()> task) {
    if (!net.thread_started) {
        net.thread_started = true;
        // Windows runs these callbacks on threads of its own service; here the
        // thread's code lives in whatever shared object holds this layer, so
        // that object stays loaded while the thread may run.
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&run_callbacks), &self) != 0 && self.dli_fname != nullptr) {
            (void)dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        std::thread(run_callbacks, std::ref(net)).detach();
    }
    net.tasks.emplace(Clock::now() + delay, std::move(task));
    net.wake.notify_all();
}

bool same_dns_name(std::wstring_view a, std::wstring_view b) { return lower_dns_name(a) == lower_dns_name(b); }

std::wstring lower_dns_name(std::wstring_view name) {
    std::wstring out(without_root(name));
    for (wchar_t& c : out) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return out;
}

std::wstring_view without_root(std::wstring_view name) {
    if (!name.empty() && name.back() == L'.') name.remove_suffix(1);
    return name;
}

bool instance_of_type(std::wstring_view instance, std::wstring_view type_name) {
    const std::wstring full = lower_dns_name(instance);
    const std::wstring type = L"." + lower_dns_name(type_name);
    return full.size() > type.size() && full.compare(full.size() - type.size(), type.size(), type) == 0;
}

std::vector<Service> services() {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    return net.services;
}

int running_browses() {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    int count = 0;
    for (const auto& [number, request] : net.requests) count += request.kind == RequestKind::browse && !request.over;
    return count;
}

int pending_resolves() {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    int count = 0;
    for (const auto& [number, request] : net.requests) count += request.kind == RequestKind::resolve;
    return count;
}

std::vector<std::wstring> resolve_queries() {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    return net.resolve_queries;
}

int callbacks_made() {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    return net.callbacks_made;
}

int deregister_calls() {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    return net.deregister_calls;
}

bool wait_idle(std::chrono::milliseconds limit) {
    Network& net = network();
    std::unique_lock<std::mutex> hold(net.lock);
    return net.wake.wait_for(hold, limit, [&] { return net.tasks.empty() && !net.running_task; });
}

std::array<std::uint8_t, 4> host_address() {
    std::array<std::uint8_t, 4> found = {127, 0, 0, 1};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
        if ((at->ifa_flags & IFF_UP) == 0 || (at->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
        std::memcpy(found.data(), &in->sin_addr, 4);
        break;
    }
    freeifaddrs(list);
    return found;
}

void script_next_registration(RegisterScript script) {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    net.register_scripts.push_back(std::move(script));
}

void reset() {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    net.services.clear();
    net.register_scripts.clear();
    net.resolve_queries.clear();
}

}  // namespace corvantine_platform::dns_sd
