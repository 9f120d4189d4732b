#pragma once
// An asynchronous video filter that shows a test every frame OBS takes from
// the source it is on.

#include <obs.h>

#include <cstdint>
#include <vector>

namespace corvantine::test {

// Called on OBS's thread for each frame, which passes on unchanged.
using SeeFrame = void (*)(const obs_source_frame& frame);

// Registers the filter type `id` once; later calls with the same id change nothing.
void register_frame_filter(const char* id, SeeFrame see);

// An NV12 frame's planes with the row padding left out; empty for any other format.
std::vector<std::uint8_t> tight_nv12(const obs_source_frame& frame);

}  // namespace corvantine::test
