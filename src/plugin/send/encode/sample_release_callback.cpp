#include "plugin/send/encode/sample_release_callback.h"

#include <combaseapi.h>

#include <cstdlib>

namespace corvantine::send {

SampleReleaseCallback* SampleReleaseCallback::make(std::shared_ptr<Nv12Slots> slots, std::size_t index) {
    auto* callback = new SampleReleaseCallback(std::move(slots), index);
    // Without a marshaler the callback still works; it then answers no IMarshal.
    (void)CoCreateFreeThreadedMarshaler(callback->identity(), callback->marshaler_.put());
    return callback;
}

SampleReleaseCallback::SampleReleaseCallback(std::shared_ptr<Nv12Slots> slots, std::size_t index)
    : slots_(std::move(slots)), index_(index) {
    // A slot that does not exist is a fault of this module, not of the input.
    if (index_ >= kNv12Count) std::abort();
}

HRESULT STDMETHODCALLTYPE SampleReleaseCallback::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
        *object = static_cast<IMFAsyncCallback*>(this);
    } else if (riid == __uuidof(IInspectable)) {
        *object = static_cast<IInspectable*>(this);
    } else if (riid == IID_IAgileObject) {
        *object = static_cast<IAgileObject*>(this);
    } else if (riid == IID_IMarshal && marshaler_) {
        return marshaler_->QueryInterface(riid, object);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE SampleReleaseCallback::AddRef() { return ++references_; }

ULONG STDMETHODCALLTYPE SampleReleaseCallback::Release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT STDMETHODCALLTYPE SampleReleaseCallback::GetParameters(DWORD*, DWORD*) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE SampleReleaseCallback::Invoke(IMFAsyncResult*) {
    slots_->busy[index_].store(false, std::memory_order_release);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SampleReleaseCallback::GetIids(ULONG* count, IID** iids) {
    if (count == nullptr || iids == nullptr) return E_INVALIDARG;
    *iids = static_cast<IID*>(CoTaskMemAlloc(sizeof(IID)));
    if (*iids == nullptr) {
        *count = 0;
        return E_OUTOFMEMORY;
    }
    **iids = IID_IMFAsyncCallback;
    *count = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SampleReleaseCallback::GetRuntimeClassName(HSTRING* name) {
    if (name == nullptr) return E_INVALIDARG;
    *name = nullptr;  // not a runtime class: the empty name
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SampleReleaseCallback::GetTrustLevel(TrustLevel* level) {
    if (level == nullptr) return E_INVALIDARG;
    *level = BaseTrust;
    return S_OK;
}

}  // namespace corvantine::send
