#include "async_test_source.h"

#include <obs.h>

#include <mutex>
#include <set>
#include <string>

namespace corvantine::test {

namespace {

void* create_nothing(obs_data_t*, obs_source_t* source) { return source; }
void destroy_nothing(void*) {}
const char* test_name(void*) { return "test"; }

}  // namespace

void register_async_test_source(const char* id) {
    static std::mutex lock;
    // Never destroyed: libobs may read the names until it shuts down at exit.
    static auto* registered = new std::set<std::string>;
    std::lock_guard<std::mutex> hold(lock);
    const auto [at, added] = registered->insert(id);
    if (!added) return;
    obs_source_info source = {};
    // libobs keeps the pointer, so it points into the set, which keeps the name.
    source.id = at->c_str();
    source.type = OBS_SOURCE_TYPE_INPUT;
    source.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    source.get_name = test_name;
    source.create = create_nothing;
    source.destroy = destroy_nothing;
    obs_register_source(&source);
}

}  // namespace corvantine::test
