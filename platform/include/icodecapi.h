#pragma once
// ICodecAPI, the property interface of codec transforms.

#include "oaidl.h"
#include "unknwn.h"

struct ICodecAPI : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IsSupported(const GUID* api) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsModifiable(const GUID* api) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID* api, VARIANT* low, VARIANT* high,
                                                        VARIANT* step) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID* api, VARIANT** values, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID* api, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetValue(const GUID* api, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(const GUID* api, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID* api, LONG_PTR user_data) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID* api) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAllDefaults() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID* api, VARIANT* value, GUID** changed,
                                                         ULONG* changed_count) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID** changed, ULONG* changed_count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllSettings(IUnknown* stream) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAllSettings(IUnknown* stream) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IUnknown* stream, GUID** changed,
                                                               ULONG* changed_count) = 0;
};
CORVANTINE_UUID(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda);
