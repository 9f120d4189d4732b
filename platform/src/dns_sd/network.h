#pragma once
// The simulated DNS-SD network: its services, the requests running against it and
// the callback thread that answers them. Shared by the record, instance and
// request calls of this folder.

#include <corvantine_platform/dns_sd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvantine_platform::dns_sd {

enum class RequestKind { browse, resolve, registration };

struct Request {
    RequestKind kind;
    void* record = nullptr;  // the caller's request record, read again at each callback
    std::wstring query;      // browse: the type's name, lower case; resolve: the instance
    bool cancel_asked = false;
    bool held = false;
    bool over = false;  // its last callback is queued or made
};

using Clock = std::chrono::steady_clock;

// Work for the callback pool. Tasks of one request (a nonzero key) run side by
// side as Windows' pool threads run them, but its last callback runs alone,
// after every other callback of the request has returned.
struct Task {
    std::uint64_t key = 0;
    bool last = false;
    std::function<void()> run;
};

struct Network {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Service> services;
    std::map<std::uint64_t, Request> requests;  // by the number written into the cancel handle
    std::uint64_t next_number = 1;
    std::deque<RegisterScript> register_scripts;
    std::vector<std::wstring> resolve_queries;
    std::multimap<Clock::time_point, Task> tasks;
    std::multiset<std::uint64_t> running;  // the keys of the tasks running now
    int running_tasks = 0;
    // The pool's threads, joined when the process exits: tasks still queued then
    // are dropped, one running is waited for.
    std::vector<std::thread> pool;
    bool closing = false;
    // Callbacks meet in groups (meet_callbacks): the group's size, the callbacks
    // still to come to this meeting, the meetings still asked for and held.
    int meet_size = 0;
    int meet_left = 0;
    int meetings_left = 0;
    int meetings_held = 0;
    std::uint64_t meet_round = 0;
    std::condition_variable met;
    int callbacks_made = 0;
    int deregister_calls = 0;
};

Network& network();

// Queues work for the callback pool, `delay` from now. Network lock held.
void queue_task(Network& net, std::chrono::milliseconds delay, std::function<void()> task);
void queue_task(Network& net, std::chrono::milliseconds delay, Task task);

// Called by a callback task just before it calls the caller: while a meeting
// is asked for (meet_callbacks), waits for the others of it.
void meet_before_callback(Network& net);

// ASCII case-insensitive equality, and the lower-case form, of DNS names.
bool same_dns_name(std::wstring_view a, std::wstring_view b);
std::wstring lower_dns_name(std::wstring_view name);
// The name without one trailing dot.
std::wstring_view without_root(std::wstring_view name);

// Whether the instance's full name belongs to the browsed type's name.
bool instance_of_type(std::wstring_view instance, std::wstring_view type_name);

// A record list for a browse callback: what a browse hears of the service
// (PTR, SRV, TXT and A records), or only its PTR record with TTL 0.
PDNS_RECORD make_announcement_records(const Service& service, std::wstring_view type_name);
PDNS_RECORD make_goodbye_record(const Service& service, std::wstring_view type_name);

// A service instance the caller frees with DnsServiceFreeInstance.
PDNS_SERVICE_INSTANCE make_instance(const std::wstring& name, const std::wstring& host,
                                    const std::optional<std::array<std::uint8_t, 4>>& ipv4,
                                    const IP6_ADDRESS* ipv6, WORD port, WORD priority, WORD weight,
                                    const std::vector<std::pair<std::wstring, std::wstring>>& txt);
int instance_count();

}  // namespace corvantine_platform::dns_sd
