#pragma once
// The allocator callback of a tracked sample over one NV12 texture: Media
// Foundation calls it, on a thread of its own, when it gives the sample back.
// It may be called from any apartment, so it is agile and marshals through the
// free-threaded marshaler.

#include <windows.h>

#include <inspectable.h>
#include <mfobjects.h>
#include <objidl.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "common/com_ref.h"
#include "plugin/send/encode/encoder_parts.h"

namespace corvantine::send {

class SampleReleaseCallback final : public IMFAsyncCallback, public IInspectable, public IAgileObject {
public:
    // A new callback with one reference, which the caller owns.
    static SampleReleaseCallback* make(std::shared_ptr<Nv12Slots> slots, std::size_t index);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetParameters(DWORD* flags, DWORD* queue) override;
    HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* result) override;
    HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override;
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override;
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override;

private:
    SampleReleaseCallback(std::shared_ptr<Nv12Slots> slots, std::size_t index);
    IUnknown* identity() { return static_cast<IMFAsyncCallback*>(this); }

    std::atomic<ULONG> references_{1};
    std::shared_ptr<Nv12Slots> slots_;
    std::size_t index_;
    ComRef<IUnknown> marshaler_;  // the free-threaded marshaler aggregated into this object
};

}  // namespace corvantine::send
