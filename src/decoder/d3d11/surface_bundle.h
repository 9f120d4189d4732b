#pragma once
// The textures of a decoder's pictures, shared by the decoder and every picture
// it produced, and released with the last of them. Single-threaded.

#include <d3d11.h>

#include <memory>

#include "common/com_ref.h"

namespace corvantine::decoder {

struct SurfaceBundle {
    ComRef<ID3D11DeviceContext> context;
    // One slice per picture slot.
    ComRef<ID3D11Texture2D> array;
    ComRef<ID3D11Texture2D> staging;
    UINT height = 0;
    // 0 idle, -1 while a read-back runs.
    int read_guard = 0;
};

using SurfaceBundleHandle = std::shared_ptr<SurfaceBundle>;

}  // namespace corvantine::decoder
