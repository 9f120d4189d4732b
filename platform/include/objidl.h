#pragma once
// The COM marshalling interfaces: IMarshal and the IAgileObject marker of
// objects that any apartment may call directly.

#include "guiddef.h"
#include "unknwn.h"
#include "windows.h"
#include "wtypesbase.h"

struct IStream;

struct IMarshal : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* object, DWORD dest_context,
                                                        void* dest_context_data, DWORD flags, CLSID* clsid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* object, DWORD dest_context,
                                                        void* dest_context_data, DWORD flags, DWORD* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* stream, REFIID riid, void* object, DWORD dest_context,
                                                       void* dest_context_data, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* stream, REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* stream) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD reserved) = 0;
};
CORVANTINE_UUID(IMarshal, 0x00000003, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
inline constexpr GUID IID_IMarshal = corvantine_platform::uuid_of<IMarshal>::value;

struct IAgileObject : IUnknown {};
CORVANTINE_UUID(IAgileObject, 0x94EA2B94, 0xE9CC, 0x49E0, 0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90);
inline constexpr GUID IID_IAgileObject = corvantine_platform::uuid_of<IAgileObject>::value;
