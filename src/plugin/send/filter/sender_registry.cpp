#include "plugin/send/filter/sender_registry.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvantine::send {

namespace {

struct RegistryEntry {
    SendFilterData* filter;
    obs_source_t* parent;
    std::shared_ptr<SendState> state;  // its park token wakes the worker
    bool enabled;
    bool showing_held;
};

std::mutex registry_lock;
std::vector<RegistryEntry>& entries() {
    static std::vector<RegistryEntry> list;
    return list;
}

void recompute_active(obs_source_t* parent) {
    bool seen_enabled = false;
    for (RegistryEntry& entry : entries()) {
        if (entry.parent != parent) continue;
        const bool active = entry.enabled && !seen_enabled;
        entry.state->disabled.store(!entry.enabled, std::memory_order_relaxed);
        entry.state->active.store(active, std::memory_order_relaxed);
        if (active != entry.showing_held) {
            entry.showing_held = active;
            if (active) {
                obs_source_inc_showing(parent);
            } else {
                obs_source_dec_showing(parent);
            }
        }
        seen_enabled = seen_enabled || entry.enabled;
        entry.state->park.unpark();
    }
}

RegistryEntry* find(SendFilterData* filter) {
    auto& list = entries();
    auto it = std::find_if(list.begin(), list.end(), [&](const RegistryEntry& e) { return e.filter == filter; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

void registry_add(SendFilterData* filter, obs_source_t* filter_source, obs_source_t* parent,
                  std::shared_ptr<SendState> state) {
    std::lock_guard<std::mutex> hold(registry_lock);
    // Read here, not before the lock: an "enable" signal that finds no entry yet
    // has changed what this reads, and no later signal would put it right.
    entries().push_back({filter, parent, std::move(state), obs_source_enabled(filter_source), false});
    recompute_active(parent);
}

void registry_remove(SendFilterData* filter) {
    std::lock_guard<std::mutex> hold(registry_lock);
    RegistryEntry* entry = find(filter);
    if (entry == nullptr) return;
    entry->enabled = false;
    obs_source_t* parent = entry->parent;
    recompute_active(parent);
    auto& list = entries();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const RegistryEntry& e) { return e.filter == filter; }),
               list.end());
}

void registry_refresh_enabled(SendFilterData* filter, obs_source_t* filter_source) {
    std::lock_guard<std::mutex> hold(registry_lock);
    RegistryEntry* entry = find(filter);
    if (entry == nullptr) return;
    entry->enabled = obs_source_enabled(filter_source);
    recompute_active(entry->parent);
}

}  // namespace corvantine::send
