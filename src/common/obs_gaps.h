#pragma once
// libobs functions of the 32.0 interface that the libobs 29 headers at hand lack:
// OBS 30 and later declare them in obs.h, and on Windows graphics.h declares the
// keyed-mutex texture calls; declaring them again is harmless where they are.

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
