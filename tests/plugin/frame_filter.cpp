#include "frame_filter.h"

#include <obs-source.h>

#include <map>
#include <string>

namespace corvantine::test {
namespace {

// Each filter type's callback, at an address that stays while libobs holds it.
std::map<std::string, SeeFrame>& callbacks() {
    static std::map<std::string, SeeFrame> registered;
    return registered;
}

void* create_filter(obs_data_t*, obs_source_t* source) { return obs_source_get_type_data(source); }
void destroy_filter(void*) {}
const char* filter_name(void*) { return "frames"; }

obs_source_frame* see_frame(void* data, obs_source_frame* frame) {
    (*static_cast<SeeFrame*>(data))(*frame);
    return frame;
}

}  // namespace

void register_frame_filter(const char* id, SeeFrame see) {
    const auto [at, added] = callbacks().emplace(id, see);
    if (!added) return;
    obs_source_info filter = {};
    filter.id = at->first.c_str();
    filter.type = OBS_SOURCE_TYPE_FILTER;
    filter.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    filter.get_name = filter_name;
    filter.create = create_filter;
    filter.destroy = destroy_filter;
    filter.filter_video = see_frame;
    filter.type_data = &at->second;
    obs_register_source(&filter);
}

std::vector<std::uint8_t> tight_nv12(const obs_source_frame& frame) {
    std::vector<std::uint8_t> nv12;
    if (frame.format != VIDEO_FORMAT_NV12) return nv12;
    for (std::uint32_t r = 0; r < frame.height; ++r) {
        const std::uint8_t* row = frame.data[0] + std::size_t{r} * frame.linesize[0];
        nv12.insert(nv12.end(), row, row + frame.width);
    }
    for (std::uint32_t r = 0; r < frame.height / 2; ++r) {
        const std::uint8_t* row = frame.data[1] + std::size_t{r} * frame.linesize[1];
        nv12.insert(nv12.end(), row, row + frame.width);
    }
    return nv12;
}

}  // namespace corvantine::test
