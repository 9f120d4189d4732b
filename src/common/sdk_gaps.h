#pragma once
// Windows SDK constants that mingw-w64's headers lack, with their documented values.

#include <windows.h>

// Thread names (processthreadsapi.h): mingw-w64's kernel32 import library has the
// function, its headers lack the declaration.
extern "C" HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);

// The maximum TCP retransmission time in seconds (ws2ipdef.h).
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace corvantine {

// D3D11_DECODER_PROFILE_HEVC_VLD_MAIN.
inline constexpr GUID kDecoderProfileHevcMain = {
    0x5b11d51b, 0x2f4c, 0x4452, {0xbc, 0xc3, 0x09, 0xf2, 0xa1, 0x16, 0x0c, 0xc0}};

}  // namespace corvantine

// A Direct3D call that found the GPU still busy (d3d9.h; winerror.h lacks it).
#ifndef D3DERR_WASSTILLDRAWING
#define D3DERR_WASSTILLDRAWING static_cast<HRESULT>(0x8876021Cu)
#endif

// TCP keep-alive options (ws2ipdef.h); times in seconds.
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
namespace corvantine {

// Windows' AAC decoder transform (wmcodecdsp.h's CLSID_CMSAACDecMFT), which
// mingw-w64 declares without a definition in its import libraries.
inline constexpr GUID CLSID_MSAACDecMFT = {
    0x32d186a7, 0x218f, 0x4c75, {0x88, 0x76, 0xdd, 0x77, 0x27, 0x3a, 0x89, 0x99}};

// Windows' AAC encoder transform (wmcodecdsp.h's CLSID_AACMFTEncoder), for the
// same reason.
inline constexpr GUID CLSID_MSAACEncMFT = {
    0x93af0c51, 0x2275, 0x45d2, {0xa3, 0x5b, 0xf2, 0xba, 0x21, 0xca, 0xed, 0x00}};

}  // namespace corvantine

// A DNS-SD start call that took the request (windns.h); mingw-w64 lacks it.
#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506
#endif

namespace corvantine {

// mftransform.h's MFT_ENUM_ADAPTER_LUID and MFT_ENUM_HARDWARE_VENDOR_ID_Attribute,
// which mingw-w64 lacks.
inline constexpr GUID kMftEnumAdapterLuid = {
    0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};
inline constexpr GUID kMftEnumHardwareVendorId = {
    0x3aecb0cc, 0x035b, 0x4bcc, {0x81, 0x85, 0x2b, 0x8d, 0x55, 0x1e, 0xf3, 0xaf}};

}  // namespace corvantine

namespace corvantine {

// IID_ICodecAPI, which mingw-w64 keeps in an import library of DirectShow's.
inline constexpr GUID kIidCodecApi = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};

}  // namespace corvantine
