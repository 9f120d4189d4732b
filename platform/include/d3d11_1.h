#pragma once
// Direct3D 11.1's video context, which takes DXGI colour spaces.

#include "d3d11.h"
#include "dxgicommon.h"

struct ID3D11VideoContext1 : ID3D11VideoContext {
    virtual void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* processor,
                                                                      DXGI_COLOR_SPACE_TYPE color_space) = 0;
    virtual void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* processor, UINT stream,
                                                                      DXGI_COLOR_SPACE_TYPE color_space) = 0;
};
CORVANTINE_UUID(ID3D11VideoContext1, 0xa7f026da, 0xa5f8, 0x4487, 0xa5, 0x64, 0x15, 0xe3, 0x43, 0x57, 0x65, 0x1e);
