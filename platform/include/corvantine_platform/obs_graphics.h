#pragma once
// Test control of what this layer adds to Linux libobs 29 for OBS's Direct3D 11
// side: whether OBS draws with Direct3D 11, and OBS's simulated device.
//
// While the machine has an adapter and the switch is on (the default),
// gs_get_device_type reports GS_DEVICE_DIRECT3D_11 and gs_get_device_obj gives
// OBS's simulated ID3D11Device. A texture made with GS_SHARED_KM_TEX is then also
// a shared keyed-mutex texture of that device, made acquired with key 0 as
// libobs's Direct3D 11 renderer makes it; what gs_copy_texture draws into it
// reaches the shared texture, read back from libobs's own renderer, when OBS's
// side releases its keyed mutex. Another device opens it with
// OpenSharedResource on the handle gs_texture_get_shared_handle gives.
//
// Failures are injected as for the video device (video_device.h): for instance
// "ID3D11Device::CreateTexture2D", "IDXGIResource::GetSharedHandle",
// "IDXGIKeyedMutex::AcquireSync" or "IDXGIKeyedMutex::ReleaseSync".

#include <d3d11.h>

namespace corvantine_platform {

// Off: libobs's own renderer (OpenGL) answers, and no texture is shared.
void set_obs_direct3d11(bool on);

// Off: what OBS draws into a shared texture no longer reaches it, so that a
// measure of OBS's side leaves out this layer's read-back from libobs's renderer.
void set_obs_read_back(bool on);

// OBS's device: made at the first use on the machine's first adapter, with
// multithread protection on as OBS's several threads need, and kept for the
// life of the process; null while the machine has no adapter. No reference is
// added for the caller.
ID3D11Device* obs_d3d11_device();

}  // namespace corvantine_platform
