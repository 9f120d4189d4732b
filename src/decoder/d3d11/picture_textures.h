#pragma once
// The textures and output views of a decoder's picture slots.

#include <d3d11.h>

#include <cstddef>
#include <vector>

#include "common/com_ref.h"
#include "decoder/decode_error.h"

namespace corvantine::decoder {

struct PictureTextures {
    // One NV12 slice per slot, for the decoder to write.
    ComRef<ID3D11Texture2D> array;
    // One NV12 picture the CPU can read.
    ComRef<ID3D11Texture2D> staging;
    UINT width = 0;
    UINT height = 0;
};

// Textures for `slots` pictures of the coded size, each side raised to a multiple of 128.
DecodeResult<PictureTextures> create_picture_array(ID3D11Device* device, UINT coded_width, UINT coded_height,
                                                   std::size_t slots);

// View k on array slice k, for every slot.
DecodeResult<std::vector<ComRef<ID3D11VideoDecoderOutputView>>> create_output_views(
    ID3D11VideoDevice* video_device, ID3D11Texture2D* array, std::size_t slots);

}  // namespace corvantine::decoder
