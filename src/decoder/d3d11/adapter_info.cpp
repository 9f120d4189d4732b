#include "decoder/d3d11/adapter_info.h"

#include "common/wide.h"
#include "decoder/d3d11/adapter_probe.h"
#include "decoder/d3d11/gpu_failure.h"

namespace corvantine::decoder {

namespace {

// DXGI's NUL-padded UTF-16 description, invalid units replaced.
std::string description_of(const DXGI_ADAPTER_DESC1& desc) {
    std::size_t length = sizeof desc.Description / sizeof desc.Description[0];
    while (length > 0 && desc.Description[length - 1] == 0) --length;
    return from_wide(std::wstring_view(desc.Description, length));
}

}  // namespace

AdapterVendor vendor_of(UINT vendor_id) {
    switch (vendor_id) {
        case 0x8086:
            return AdapterVendor::Intel;
        case 0x10DE:
            return AdapterVendor::Nvidia;
        case 0x1002:
        case 0x1022:
            return AdapterVendor::Amd;
        case 0x1414:
            return AdapterVendor::Microsoft;
        default:
            return AdapterVendor::Other;
    }
}

std::uint64_t luid_value(const LUID& luid) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
}

DecodeResult<std::vector<ListedAdapter>> list_adapters() {
    ComRef<IDXGIFactory1> factory;
    if (const HRESULT hr = CreateDXGIFactory1(IID_PPV_ARGS(factory.put())); FAILED(hr)) {
        return fail(gpu_failure("DXGI did not start", hr));
    }
    std::vector<ListedAdapter> adapters;
    for (UINT index = 0;; ++index) {
        ComRef<IDXGIAdapter1> adapter;
        const HRESULT hr = factory->EnumAdapters1(index, adapter.put());
        if (hr == DXGI_ERROR_NOT_FOUND) break;
        if (FAILED(hr)) return fail(gpu_failure("DXGI did not list the adapters", hr));
        DXGI_ADAPTER_DESC1 desc{};
        if (const HRESULT got = adapter->GetDesc1(&desc); FAILED(got)) {
            return fail(gpu_failure("DXGI did not describe an adapter", got));
        }
        if (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) continue;
        AdapterInfo info;
        info.description = description_of(desc);
        info.luid = luid_value(desc.AdapterLuid);
        info.vendor = vendor_of(desc.VendorId);
        adapters.push_back({std::move(info), std::move(adapter)});
    }
    return adapters;
}

DecodeResult<std::vector<AdapterInfo>> list_hevc_adapters() {
    auto listed = list_adapters();
    if (!listed) return fail(std::move(listed).error());
    const DecodeRequest request = decode_request(1920, 1080);
    std::vector<AdapterInfo> adapters;
    for (ListedAdapter& a : *listed) {
        auto probed = probe_adapter(a.adapter.get(), request);
        if (!probed) return fail(std::move(probed).error());
        // The device of a capable probe is released here, at once.
        a.info.decodes = probed->has_value();
        adapters.push_back(std::move(a.info));
    }
    return adapters;
}

}  // namespace corvantine::decoder
