#pragma once
// Tracked samples, which call their allocator back when released.

#include "mfidl.h"

struct IMFTrackedSample : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetAllocator(IMFAsyncCallback* sample_allocator, IUnknown* state) = 0;
};
CORVANTINE_UUID(IMFTrackedSample, 0x245bf8e9, 0x0755, 0x40f7, 0x88, 0xa5, 0xae, 0x0f, 0x18, 0xd5, 0x5e, 0x17);

STDAPI MFCreateTrackedSample(IMFTrackedSample** sample);
