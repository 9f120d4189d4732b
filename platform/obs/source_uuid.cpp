// obs_source_get_uuid, which libobs 29 lacks: a random version-4 UUID for each
// source, the same for the source's life and forgotten when it is destroyed.

#include <obs.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>

namespace {

struct Uuids {
    std::mutex lock;
    std::mt19937_64 random{std::random_device{}()};
    std::map<const obs_source_t*, std::string> of_source;
};

Uuids& uuids() {
    static Uuids u;
    return u;
}

void forget_source(void*, calldata_t* data) {
    const auto* source = static_cast<const obs_source_t*>(calldata_ptr(data, "source"));
    Uuids& u = uuids();
    std::lock_guard<std::mutex> hold(u.lock);
    u.of_source.erase(source);
}

std::string new_uuid(std::mt19937_64& random) {
    const std::uint64_t high = (random() & ~0xF000ull) | 0x4000ull;                    // version 4
    const std::uint64_t low = (random() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

}  // namespace

extern "C" const char* obs_source_get_uuid(const obs_source_t* source) {
    if (source == nullptr) return nullptr;
    Uuids& u = uuids();
    std::unique_lock<std::mutex> hold(u.lock);
    if (const auto found = u.of_source.find(source); found != u.of_source.end()) return found->second.c_str();
    // The map's strings stay where they are while others come and go.
    const char* uuid = u.of_source.emplace(source, new_uuid(u.random)).first->second.c_str();
    hold.unlock();
    signal_handler_connect(obs_source_get_signal_handler(source), "destroy", &forget_source, nullptr);
    return uuid;
}
