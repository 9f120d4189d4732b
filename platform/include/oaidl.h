#pragma once
// IErrorInfo, the COM error object a thread may carry after a failed call.

#include "unknwn.h"
#include "windows.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;

struct IErrorInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* help_file) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* help_context) = 0;
};
CORVANTINE_UUID(IErrorInfo, 0x1cf2b120, 0x547d, 0x101b, 0x8e, 0x65, 0x08, 0x00, 0x2b, 0x2b, 0xd1, 0x19);
