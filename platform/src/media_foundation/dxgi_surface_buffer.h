#pragma once
// Media buffers over Direct3D 11 textures (MFCreateDXGISurfaceBuffer), and the
// layer's own view of the texture behind one.

#include <mfobjects.h>

#include <optional>

#include "d3d11/simulation.h"

namespace corvantine_platform {

struct SurfaceOf {
    d3d11::Texture* texture;  // kept alive by the buffer
    UINT subresource;
};

// The texture behind a buffer made by MFCreateDXGISurfaceBuffer, or nothing.
std::optional<SurfaceOf> surface_of(IMFMediaBuffer* buffer);

HRESULT create_dxgi_surface_buffer(REFIID riid, IUnknown* surface, UINT subresource, BOOL bottom_up,
                                   IMFMediaBuffer** buffer);

}  // namespace corvantine_platform
