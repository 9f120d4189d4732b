#include "protocol/browse/dns_callback_registry.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace corvantine::protocol {

namespace {

struct Registry {
    std::mutex lock;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, BrowseEvents::Sender>> entries;
};

Registry& registry() {
    // Never destroyed: a late callback may still look in it as the process ends.
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

std::uint64_t register_dns_callback(const BrowseEvents::Sender& sender) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    const std::uint64_t id = r.next_id++;
    r.entries.emplace_back(id, sender);
    return id;
}

void remove_dns_callback(std::uint64_t id) {
    Registry& r = registry();
    BrowseEvents::Sender dropped;
    std::lock_guard<std::mutex> hold(r.lock);
    const auto found = std::find_if(r.entries.begin(), r.entries.end(), [&](const auto& e) { return e.first == id; });
    if (found == r.entries.end()) return;
    dropped = std::move(found->second);
    r.entries.erase(found);
}

void send_dns_event(std::uint64_t id, BrowseEvent event) {
    Registry& r = registry();
    // Held while sending, so that an id removed under it receives nothing more.
    std::lock_guard<std::mutex> hold(r.lock);
    const auto found = std::find_if(r.entries.begin(), r.entries.end(), [&](const auto& e) { return e.first == id; });
    if (found != r.entries.end()) found->second.send(std::move(event));
}

}  // namespace corvantine::protocol
