// The simulated network and its callback thread.

#include "dns_sd/network.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <sstream>
#include <string>

namespace corvantine_platform::dns_sd {

namespace {

// Windows makes these callbacks on threads of its own pool, several at once.
constexpr int kPoolThreads = 4;

// The first due task that may run now, or tasks.end(). A request's last
// callback waits for its others, running or queued before it.
auto runnable_task(Network& net, Clock::time_point now) {
    for (auto at = net.tasks.begin(); at != net.tasks.end() && at->first <= now; ++at) {
        const Task& task = at->second;
        if (!task.last) return at;
        bool waits = net.running.count(task.key) != 0;
        for (auto before = net.tasks.begin(); before != at && !waits; ++before) {
            waits = before->second.key == task.key;
        }
        if (!waits) return at;
    }
    return net.tasks.end();
}

void run_callbacks(Network& net) {
    SetThreadDescription(GetCurrentThread(), L"dns-sd-callback");
    std::unique_lock<std::mutex> hold(net.lock);
    while (!net.closing) {
        if (net.tasks.empty()) {
            net.wake.wait(hold);
            continue;
        }
        const auto now = Clock::now();
        const auto found = runnable_task(net, now);
        if (found == net.tasks.end()) {
            // Nothing due may run: the next due time, or a running task's end.
            const auto later = net.tasks.upper_bound(now);
            if (later != net.tasks.end()) {
                // A copy: another thread may take that task while this one waits.
                const Clock::time_point due = later->first;
                net.wake.wait_until(hold, due);
            } else {
                net.wake.wait(hold);
            }
            continue;
        }
        Task task = std::move(found->second);
        net.tasks.erase(found);
        ++net.running_tasks;
        const auto key = net.running.insert(task.key);
        hold.unlock();
        task.run();
        hold.lock();
        net.running.erase(key);
        --net.running_tasks;
        ++net.callbacks_made;
        net.wake.notify_all();
    }
}

void close_pool() {
    Network& net = network();
    {
        std::lock_guard<std::mutex> hold(net.lock);
        net.closing = true;
    }
    net.wake.notify_all();
    for (std::thread& thread : net.pool) {
        if (thread.get_id() != std::this_thread::get_id()) thread.join();
    }
}

// A process that cannot reach publish (OBS loading the module, which keeps its
// own copy of this layer) finds the phones of CORVANTINE_SIMULATED_PHONES on its
// network: entries "label,id,a.b.c.d,port" separated by ';', in ASCII.
Network* seed_network_from_environment(Network* net) {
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
    static Network* net = seed_network_from_environment(new Network);
    return *net;
}

void queue_task(Network& net, std::chrono::milliseconds delay, std::function<void()> task) {
    queue_task(net, delay, Task{0, false, std::move(task)});
}

void queue_task(Network& net, std::chrono::milliseconds delay, Task task) {
    if (net.pool.empty()) {
        // The threads' code lives in whatever shared object holds this layer,
        // so that object stays loaded while they may run.
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&run_callbacks), &self) != 0 && self.dli_fname != nullptr) {
            (void)dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        while (net.pool.size() < static_cast<std::size_t>(kPoolThreads)) net.pool.emplace_back(run_callbacks, std::ref(net));
        // Joined before the process's last checks run (leak checkers among them),
        // which threads still running would trouble.
        std::atexit(close_pool);
    }
    net.tasks.emplace(Clock::now() + delay, std::move(task));
    net.wake.notify_all();
}

void meet_before_callback(Network& net) {
    std::unique_lock<std::mutex> hold(net.lock);
    if (net.meet_left <= 0) return;
    const std::uint64_t round = net.meet_round;
    if (--net.meet_left == 0) {
        ++net.meet_round;
        ++net.meetings_held;
        if (--net.meetings_left > 0) net.meet_left = net.meet_size;
        net.met.notify_all();
        return;
    }
    // A meeting that does not fill (fewer callbacks come) lets them go on alone.
    if (!net.met.wait_for(hold, std::chrono::seconds(30), [&] { return net.meet_round != round; })) {
        net.meet_left = 0;
        net.meetings_left = 0;
        ++net.meet_round;
        net.met.notify_all();
    }
}

void meet_callbacks(int count, int meetings) {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    net.meet_size = std::min(count, kPoolThreads);
    net.meet_left = meetings > 0 ? net.meet_size : 0;
    net.meetings_left = meetings;
}

int meetings_held() {
    Network& net = network();
    std::lock_guard<std::mutex> hold(net.lock);
    return net.meetings_held;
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
    return net.wake.wait_for(hold, limit, [&] { return net.tasks.empty() && net.running_tasks == 0; });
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
