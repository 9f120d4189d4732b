#pragma once
// Test control of the simulated DXGI and Direct3D 11 devices: the adapters the
// machine has, failures injected into any call, the live COM objects, and what
// each decoded picture was made from.
//
// The device decodes nothing. A picture is a function of what was submitted:
// its top 16 rows carry a bar code of (PicOrderCntVal, StatusReportFeedbackNumber,
// slice hash), the rest a pattern derived from those, so that anyone holding
// the NV12 bytes can tell which submission they came from.

#include <d3d11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvantine_platform {

struct SimulatedAdapter {
    std::wstring description = L"Simulated Video Adapter";
    UINT vendor_id = 0x8086;
    LUID luid = {0x1000, 0};
    UINT flags = 0;  // DXGI_ADAPTER_FLAG_*
    // Whether D3D11CreateDevice gives a device with D3D11_CREATE_DEVICE_VIDEO_SUPPORT.
    bool video_support = true;
    // Whether the device answers QueryInterface for ID3D11VideoDevice and its
    // context for ID3D11VideoContext.
    bool offers_video_interfaces = true;
    // Whether the immediate context answers for ID3D11VideoContext, when the
    // device offers its video interfaces.
    bool offers_video_context = true;
    std::vector<GUID> profiles;
    std::vector<DXGI_FORMAT> formats = {DXGI_FORMAT_NV12};
    std::vector<D3D11_VIDEO_DECODER_CONFIG> configs;
    UINT max_decode_width = 8192;
    UINT max_decode_height = 4352;
    // The sizes GetDecoderBuffer reports for each buffer type.
    UINT picture_parameters_size = 4096;
    UINT slice_control_size = 64 * 1024;
    UINT bitstream_size = 4 * 1024 * 1024;
    // Extra bytes beyond the 256-byte aligned width in each mapped row.
    UINT extra_row_pitch = 0;
};

// HEVC Main with a raw, unencrypted configuration that needs `min_targets`
// render targets.
SimulatedAdapter hevc_adapter(std::wstring description, LUID luid, UINT vendor_id = 0x10DE,
                              UINT min_targets = 4);
D3D11_VIDEO_DECODER_CONFIG raw_config(USHORT min_targets);
extern const GUID kHevcMainProfile;
extern const GUID kNoEncryption;

// Replaces the machine's adapters (DXGI order) and forgets injected failures
// and recorded pictures. Objects alive keep the adapter they were made on.
void set_adapters(std::vector<SimulatedAdapter> adapters);

// Calls are named "CreateDXGIFactory1", "D3D11CreateDevice" or
// "Interface::Method" such as "ID3D11VideoContext::DecoderBeginFrame".
// The call fails with `code` after `skip` successful calls, `times` times in a
// row (-1: every time from then on). Calls returning void cannot be failed.
void fail_call(const std::string& call, HRESULT code, int times = 1, int skip = 0);
void clear_failures();
// How often a call was made since set_adapters (failed calls included).
int call_count(const std::string& call);

// COM objects of this layer alive now.
int live_objects();

struct SubmittedReference {
    UINT slot;
    INT poc;
};

struct SubmittedPicture {
    UINT slot;  // array slice of the output view
    INT poc;
    UINT status_number;
    std::uint32_t slice_hash;
    UINT slice_count;
    std::vector<SubmittedReference> references;  // RefPicList, in order
    std::vector<INT> before_pocs;                // RefPicSetStCurrBefore, as POCs
    std::vector<INT> after_pocs;                 // RefPicSetStCurrAfter, as POCs
};

// Every picture whose DecoderEndFrame completed a submission, in order.
std::vector<SubmittedPicture> decoded_pictures();

struct BarCode {
    INT poc;
    UINT status_number;
    std::uint32_t slice_hash;
    bool operator==(const BarCode&) const = default;
};

// FNV-1a over the slice NAL units' bytes (headers included, in order), the
// hash the bar code carries.
std::uint32_t slice_hash(const std::vector<std::span<const std::uint8_t>>& slices);

// Reads the bar code from the Y plane of a picture at least 104 pixels wide;
// nothing when the top rows do not hold one.
std::optional<BarCode> read_bar_code(const std::uint8_t* y_plane, std::size_t row_pitch, std::size_t width);

// The expected luma and chroma bytes of a decoded picture at a position outside the bar code.
std::uint8_t expected_luma(const BarCode& code, std::size_t x, std::size_t y);
std::uint8_t expected_chroma(const BarCode& code, std::size_t x, std::size_t y, bool v);

}  // namespace corvantine_platform
