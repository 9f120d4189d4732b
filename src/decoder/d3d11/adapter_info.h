#pragma once
// The graphics adapters of the machine and whether each decodes HEVC Main.

#include <dxgi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/com_ref.h"
#include "decoder/decode_error.h"

namespace corvantine::decoder {

enum class AdapterVendor : std::uint8_t {
    Intel = 1,
    Nvidia = 2,
    Amd = 3,
    Other = 4,
    Microsoft = 5,
};

// The vendor class of DXGI's VendorId.
AdapterVendor vendor_of(UINT vendor_id);

struct AdapterInfo {
    std::string description;
    // LowPart in the low 32 bits, HighPart in the high 32 bits.
    std::uint64_t luid = 0;
    // Whether it passed the probe for the request it was listed with.
    bool decodes = false;
    AdapterVendor vendor = AdapterVendor::Other;
};

std::uint64_t luid_value(const LUID& luid);

// A hardware adapter as DXGI listed it, with the adapter object to probe.
struct ListedAdapter {
    AdapterInfo info;
    ComRef<IDXGIAdapter1> adapter;
};

// Every adapter DXGI lists that is not a software adapter, in DXGI order.
DecodeResult<std::vector<ListedAdapter>> list_adapters();

// Every hardware adapter with whether it decodes HEVC Main at 1920 x 1080 into NV12.
DecodeResult<std::vector<AdapterInfo>> list_hevc_adapters();

}  // namespace corvantine::decoder
