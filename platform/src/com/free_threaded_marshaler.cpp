// The free-threaded marshaler: an object aggregated into another, answering
// IMarshal for it. The layer's processes have no apartments to marshal across,
// so the calls that would write or read a marshalling stream answer E_NOTIMPL.

#include <cguid.h>
#include <combaseapi.h>

#include "calls.h"
#include "com/com_object.h"

namespace corvantine_platform {
namespace {

class FreeThreadedMarshaler final : public ComObject<IUnknown> {
public:
    explicit FreeThreadedMarshaler(IUnknown* outer)
        : ComObject<IUnknown>("free-threaded marshaler"), marshal_(outer ? outer : this) {}

    // The inner IUnknown: the aggregating object holds it and asks it for IMarshal.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object != nullptr && riid == IID_IMarshal) {
            *object = static_cast<IMarshal*>(&marshal_);
            marshal_.AddRef();
            return S_OK;
        }
        return ComObject<IUnknown>::QueryInterface(riid, object);
    }

private:
    // IMarshal of the aggregate: its IUnknown calls go to the controlling object.
    class Marshal final : public IMarshal {
    public:
        explicit Marshal(IUnknown* outer) : outer_(outer) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
            return outer_->QueryInterface(riid, object);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }
        // Within the process the pointer itself is handed on; the layer has no
        // standard marshaler for the other destinations.
        HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID, void*, DWORD dest_context, void*, DWORD,
                                                    CLSID* clsid) override {
            if (clsid == nullptr) return E_POINTER;
            if (dest_context != MSHCTX_INPROC && dest_context != MSHCTX_CROSSCTX) return E_NOTIMPL;
            *clsid = CLSID_InProcFreeMarshaler;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD*) override {
            return E_NOTIMPL;
        }
        HRESULT STDMETHODCALLTYPE MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) override {
            return E_NOTIMPL;
        }
        HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream*, REFIID, void**) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream*) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD) override { return S_OK; }

    private:
        IUnknown* outer_;
    };

    Marshal marshal_;
};

}  // namespace
}  // namespace corvantine_platform

HRESULT WINAPI CoCreateFreeThreadedMarshaler(LPUNKNOWN outer, LPUNKNOWN* marshaler) {
    if (marshaler == nullptr) return E_INVALIDARG;
    *marshaler = nullptr;
    CORVANTINE_ENTER("CoCreateFreeThreadedMarshaler");
    *marshaler = new corvantine_platform::FreeThreadedMarshaler(outer);
    return S_OK;
}
