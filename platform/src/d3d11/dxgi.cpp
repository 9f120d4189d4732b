// The DXGI factory and its adapters.

#include <dxgi.h>

#include <cstring>
#include <memory>

#include "simulation.h"

namespace corvantine_platform::d3d11 {

namespace {

class Adapter final : public IDXGIAdapter1, public Counted {
public:
    explicit Adapter(std::shared_ptr<const SimulatedAdapter> adapter) : adapter_(std::move(adapter)) {}
    CORVANTINE_COM_METHODS(IUnknown, IDXGIObject, IDXGIAdapter, IDXGIAdapter1)

    HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) override {
        if (const HRESULT hr = injected("IDXGIAdapter::GetDesc"); FAILED(hr)) return hr;
        if (desc == nullptr) return E_INVALIDARG;
        DXGI_ADAPTER_DESC1 full;
        describe(&full);
        std::memset(desc, 0, sizeof *desc);
        std::memcpy(desc->Description, full.Description, sizeof desc->Description);
        desc->VendorId = full.VendorId;
        desc->AdapterLuid = full.AdapterLuid;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
        if (const HRESULT hr = injected("IDXGIAdapter1::GetDesc1"); FAILED(hr)) return hr;
        if (desc == nullptr) return E_INVALIDARG;
        describe(desc);
        return S_OK;
    }

    const std::shared_ptr<const SimulatedAdapter>& simulated() const { return adapter_; }

private:
    void describe(DXGI_ADAPTER_DESC1* desc) const {
        std::memset(desc, 0, sizeof *desc);
        // The description is NUL-padded to its 128 units; a longer one is cut.
        const std::size_t n = std::min<std::size_t>(adapter_->description.size(), 127);
        for (std::size_t i = 0; i < n; ++i) desc->Description[i] = adapter_->description[i];
        desc->VendorId = adapter_->vendor_id;
        desc->AdapterLuid = adapter_->luid;
        desc->Flags = adapter_->flags;
    }

    std::shared_ptr<const SimulatedAdapter> adapter_;
};

class Factory final : public IDXGIFactory1, public Counted {
public:
    Factory() {
        for (SimulatedAdapter& a : current_adapters()) {
            adapters_.push_back(std::make_shared<const SimulatedAdapter>(std::move(a)));
        }
    }
    CORVANTINE_COM_METHODS(IUnknown, IDXGIObject, IDXGIFactory, IDXGIFactory1)

    HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** out) override {
        if (const HRESULT hr = injected("IDXGIFactory1::EnumAdapters1"); FAILED(hr)) return hr;
        if (out == nullptr) return DXGI_ERROR_INVALID_CALL;
        *out = nullptr;
        if (index >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
        *out = new Adapter(adapters_[index]);
        return S_OK;
    }

private:
    // The adapters as they were when the factory was made, as DXGI's snapshot.
    std::vector<std::shared_ptr<const SimulatedAdapter>> adapters_;
};

}  // namespace

IDXGIAdapter1* make_adapter(std::shared_ptr<const SimulatedAdapter> adapter) { return new Adapter(std::move(adapter)); }

std::shared_ptr<const SimulatedAdapter> simulated_adapter(IDXGIAdapter* adapter) {
    if (adapter == nullptr) return nullptr;
    IDXGIAdapter1* one = nullptr;
    if (FAILED(adapter->QueryInterface(IID_PPV_ARGS(&one)))) return nullptr;
    auto result = static_cast<Adapter*>(one)->simulated();
    one->Release();
    return result;
}

}  // namespace corvantine_platform::d3d11

HRESULT WINAPI CreateDXGIFactory1(REFIID riid, void** factory) {
    using namespace corvantine_platform::d3d11;
    if (factory == nullptr) return E_POINTER;
    *factory = nullptr;
    if (const HRESULT hr = injected("CreateDXGIFactory1"); FAILED(hr)) return hr;
    auto* made = new Factory();
    const HRESULT hr = made->QueryInterface(riid, factory);
    made->Release();
    return hr;
}
