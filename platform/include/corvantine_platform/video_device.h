#pragma once
// Test control of the simulated DXGI and Direct3D 11 devices: the adapters the
// machine has, failures injected into any call, lost devices, the live objects,
// and what each decoded picture was made from.
//
// The device decodes HEVC as a GPU does, from nothing but what is submitted:
// it writes the parameter sets from DXVA_PicParams_HEVC (and the quantisation
// matrices), codes each slice's reference set in its header from RefPicList,
// PicOrderCntValList and the RefPicSet lists, and decodes that stream with
// libavcodec into the output view's array slice as NV12. Before it decodes, it
// checks every field against what the slices and its own decoding imply: the
// slice headers read with the parameters, its own picture order counts, the
// reference pictures it keeps and the picture each array slice holds. A field
// that does not fit refuses the picture: the slice holds zeros and the
// picture's record names the field (SubmittedPicture::decode_error). What a
// driver relies on in the calls themselves (a coded size other than the
// decoder's, slices that are not whole NAL units with start codes, slice
// control that does not cover the bitstream, buffers out of order) stops the
// process with the reason.

#include <d3d11.h>
#include <dxva.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// HEVC Main with three configurations that need `min_targets` render targets,
// as drivers list them: first ConfigBitstreamRaw 1 with an encrypted bitstream
// (kEncryptedBitstream), then ConfigBitstreamRaw 2 (long slice control entries),
// then ConfigBitstreamRaw 1 in the clear (short entries). The device refuses to
// decode with either of the first two.
SimulatedAdapter hevc_adapter(std::wstring description, LUID luid, UINT vendor_id = 0x10DE,
                              UINT min_targets = 4);
D3D11_VIDEO_DECODER_CONFIG raw_config(USHORT min_targets, UINT raw = 1);
extern const GUID kHevcMainProfile;
extern const GUID kNoEncryption;
extern const GUID kEncryptedBitstream;

// Replaces the machine's adapters (DXGI order) and forgets injected failures
// and recorded pictures. Objects alive keep the adapter they were made on.
void set_adapters(std::vector<SimulatedAdapter> adapters);

// Calls are named "CreateDXGIFactory1", "D3D11CreateDevice" or
// "Interface::Method" such as "ID3D11VideoContext::DecoderBeginFrame".
// The call fails with `code` after `skip` successful calls, `times` times in a
// row (-1: every time from then on). Calls returning void cannot be failed.
void fail_call(const std::string& call, HRESULT code, int times = 1, int skip = 0);
void clear_failures();
// The device on which `call` is made after `skip` more calls of that name is
// lost there: that call and every later call on the device or its children
// fail with DXGI_ERROR_DEVICE_REMOVED (calls returning void do nothing). A
// device made afterwards works. set_adapters and clear_failures forget it.
void lose_device(const std::string& call, int skip = 0);
// A GPU still busy with earlier work now and then, as drivers answer: from
// now on every `every`-th DecoderBeginFrame of the machine returns E_PENDING
// and begins nothing (0: never; 1: always). set_adapters and clear_failures
// end it.
void pend_begin_frames(int every);
// The decodes a decoder's engine takes at once, as a driver's queue: while
// that many are submitted and not yet written, DecoderBeginFrame returns
// E_PENDING and begins nothing.
inline constexpr std::size_t kDecodesInFlight = 4;
// While held, the card's engines start no decode, as a GPU busy with other
// work: what is submitted stays in the queue, and waiting for a picture
// waits until the hold ends. set_adapters and clear_failures end it.
void hold_card_decodes(bool held);
// How often a call was made since set_adapters (failed calls included).
int call_count(const std::string& call);

// A fault of the caller's own, for tests that show a wrong submission is
// seen: every picture's parameters go through `change` before the device
// reads them. set_adapters and clear_failures forget it.
void tamper_picture_parameters(std::function<void(DXVA_PicParams_HEVC&)> change);

// COM objects of this layer and the libavcodec objects behind its decoders, alive now.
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
    // Empty when the card decoded the picture; else why the slice holds zeros
    // (the field that does not fit, or libavcodec's failure), as a GPU leaves
    // garbage for a stream it cannot decode.
    std::string decode_error;
};

// Every picture whose DecoderEndFrame completed a submission, in order.
std::vector<SubmittedPicture> decoded_pictures();

// FNV-1a over the slice NAL units' bytes (headers included, in order), as
// SubmittedPicture::slice_hash holds it.
std::uint32_t slice_hash(const std::vector<std::span<const std::uint8_t>>& slices);

}  // namespace corvantine_platform
