#pragma once
// ID3D11Multithread: the device's own lock, for a device that several threads use.
// With protection on, every call of the immediate context takes the lock, and
// Enter and Leave hold it across several calls (they nest on one thread).

#include "d3d11.h"

struct ID3D11Multithread : IUnknown {
    virtual void STDMETHODCALLTYPE Enter() = 0;
    virtual void STDMETHODCALLTYPE Leave() = 0;
    virtual BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL protect) = 0;
    virtual BOOL STDMETHODCALLTYPE GetMultithreadProtected() = 0;
};
CORVANTINE_UUID(ID3D11Multithread, 0x9b7e4e00, 0x342c, 0x4106, 0xa1, 0x9f, 0x4f, 0x27, 0x04, 0xf6, 0x89, 0xf0);
