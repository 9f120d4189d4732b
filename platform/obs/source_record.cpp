// libobs 29 takes a source record no longer than its own and knows nothing of the
// members OBS added after it: the module registers OBS 32.0's record, of which
// libobs 29 is given the part it knows. OBS 32.0 calls the filter_add it is
// given right after obs_source_filter_add; with libobs 29 the test host does.

#include <obs-module.h>

#include <algorithm>
#include <cstddef>

extern "C" {

void __real_obs_register_source_s(const struct obs_source_info* info, size_t size);

void __wrap_obs_register_source_s(const struct obs_source_info* info, size_t size) {
    __real_obs_register_source_s(info, std::min(size, sizeof(obs_source_info)));
}

}  // extern "C"
