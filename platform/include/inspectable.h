#pragma once
// IInspectable, the base of Windows Runtime interfaces.

#include "guiddef.h"
#include "unknwn.h"
#include "windows.h"

typedef struct HSTRING__* HSTRING;

typedef enum TrustLevel { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 } TrustLevel;

struct IInspectable : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) = 0;
};
CORVANTINE_UUID(IInspectable, 0xAF86E2E0, 0xB12D, 0x4C6A, 0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90);
inline constexpr GUID IID_IInspectable = corvantine_platform::uuid_of<IInspectable>::value;
