#pragma once
// Test control of the simulated DNS-SD network behind DnsServiceBrowse,
// DnsServiceResolve and DnsServiceRegister.
//
// A test puts services on the network and takes them off; every browse running
// for their type hears of it (a PTR record, TTL 0 when it goes). How a resolve
// answers is a property of its service: at once, late, with a failure, only to a
// cancel, or not at all until the test releases it. Callbacks run on the
// layer's own callback threads, never on the caller's, and may come before the
// start call has returned; they come on a pool of threads, several at once,
// also for one request, whose last callback (a browse's end, a cancel) alone
// waits for its others to return. A request's record is read again when its callback
// is made, as Windows may, so a record freed too early is a use after free.
// A registration made through DnsServiceRegister is a service on the same
// network, resolved at the host's address.

#include <windns.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvantine_platform::dns_sd {

enum class ResolveAnswer {
    at_once,      // status 0 and the instance, after `delay`
    fails,        // `status` and no instance, after `delay`
    on_cancel,    // nothing until a cancel, which answers ERROR_CANCELLED
    held,         // nothing, not even to a cancel, until release_held_resolves
};

struct Service {
    std::wstring instance;  // the full name, escaped: L"Cam\\032A._corvantine-camera._tcp.local"
    std::wstring host = L"phone.local";
    std::optional<std::array<std::uint8_t, 4>> ipv4;
    std::uint16_t port = 0;
    std::vector<std::pair<std::wstring, std::wstring>> txt;
    DWORD ttl = 4500;  // of its PTR records
    ResolveAnswer answer = ResolveAnswer::at_once;
    std::chrono::milliseconds delay{0};
    DWORD status = DNS_ERROR_RCODE_NAME_ERROR;  // for ResolveAnswer::fails
};

// Puts the service on the network, replacing one of the same name, and tells
// every running browse of its type (L"_x._tcp.local", any ASCII case).
void publish(Service service);

// Takes it off; running browses get its PTR record with TTL 0.
void withdraw(const std::wstring& instance);

// Tells every running browse of its type again, as a repeated announcement does.
void announce_again(const std::wstring& instance);

// Ends every running browse with this status (the callback's only call without
// records); they are over, as after a network change.
void end_browses(DWORD status);

// Answers every held resolve of the instance (all when empty) as at_once would,
// cancelled or not.
void release_held_resolves(const std::wstring& instance = {});

// How a registration's completion answers; one script per DnsServiceRegister,
// in order. Without a script a registration completes at once with status 0
// and its own name.
struct RegisterScript {
    DWORD status = 0;
    std::optional<std::wstring> reported_name;  // the instance name the completion reports
    bool never = false;                         // no completion at all
    std::chrono::milliseconds delay{0};
};
void script_next_registration(RegisterScript script);

// What the network holds and what is outstanding.
std::vector<Service> services();
int running_browses();
int pending_resolves();  // answered neither by a callback nor forgotten
std::vector<std::wstring> resolve_queries();  // every resolve's query name, in order
int live_record_lists();  // handed to a browse callback, not yet freed by DnsFree
int live_instances();     // made by the layer, not yet freed by DnsServiceFreeInstance
int callbacks_made();     // completed callback calls, all kinds
int deregister_calls();

// The next `meetings` groups of `count` callbacks (at most 4, the pool's
// threads) each wait until the group is whole and are then made at the same
// time, as a busy network's may be. A meeting that does not fill within 30 s
// lets its callbacks go on alone and ends the rest.
void meet_callbacks(int count, int meetings = 1);
int meetings_held();  // groups that met since the process started

// Waits until no callback is queued or running (at most `limit`); true when idle.
bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(10));

// The address the host's registrations resolve to.
std::array<std::uint8_t, 4> host_address();

// Forgets every service, script and held resolve (running requests stay).
void reset();

}  // namespace corvantine_platform::dns_sd

namespace corvantine_platform {

// The modules pinned with GET_MODULE_HANDLE_EX_FLAG_PIN, as file paths.
std::vector<std::string> pinned_modules();

}  // namespace corvantine_platform
