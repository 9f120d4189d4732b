#pragma once
// What of libobs's 32.0 interface the libobs 29 headers at hand lack: the functions
// OBS 30 and later declare in obs.h (on Windows graphics.h declares the keyed-mutex
// texture calls; declaring them again is harmless where they are), and the source
// record's members OBS added after 29.

#include <obs.h>

#include <cstdint>

extern "C" {

#if LIBOBS_API_MAJOR_VER < 30
const char* obs_source_get_uuid(const obs_source_t* source);
// Called on the graphics thread once per frame after OBS drew its main view,
// under the same lock as adding and removing: removal waits for a call in flight.
void obs_add_main_rendered_callback(void (*rendered)(void* param), void* param);
void obs_remove_main_rendered_callback(void (*rendered)(void* param), void* param);
#endif

// Shared textures (GS_SHARED_KM_TEX) and their keyed mutexes. Acquire gives 0
// when taken (at once when already taken), ETIMEDOUT when the time passed, -1
// on a failure; release gives 0 (also for a texture not taken), -1 on a failure.
uint32_t gs_texture_get_shared_handle(gs_texture_t* texture);
int gs_texture_acquire_sync(gs_texture_t* texture, uint64_t key, uint32_t ms);
int gs_texture_release_sync(gs_texture_t* texture, uint64_t key);

}  // extern "C"

#ifndef GS_INVALID_HANDLE
#define GS_INVALID_HANDLE static_cast<uint32_t>(-1)
#endif

namespace corvantine {

// The source record OBS 32.0 takes: libobs 29's record followed by what OBS added
// after it, in OBS's order (only filter_add). The module fills and registers this
// one whatever headers it is built with; OBS copies as many bytes as it is told
// into a zeroed record of its own, so a shorter record would leave filter_add
// unset and the send filter would never attach.
#if LIBOBS_API_MAJOR_VER < 30
struct ObsSourceInfo : obs_source_info {
    // Called right after obs_source_filter_add put the filter on its parent.
    void (*filter_add)(void* data, obs_source_t* parent);
};
#else
using ObsSourceInfo = obs_source_info;
#endif

}  // namespace corvantine

#include "common/obs_layouts.h"
