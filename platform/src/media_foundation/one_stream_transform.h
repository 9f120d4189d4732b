/*
 * Supplies a codec transform's answers about stream layout and optional features, leaving type
 * negotiation and processing to subclasses. A subclass overrides any call it answers differently.
 * Each method enters its call scope with CORVANTINE_ENTER before checking arguments. Calls that
 * return an attribute store null the output before reporting E_NOTIMPL.
 */
#pragma once
// What Media Foundation's codec transforms answer alike: one fixed stream each way,
// numbered 0, no attribute stores, no stream changes, no output bounds or events. A
// transform that differs (the HEVC encoder's attributes, say) answers that call itself.

#include <mftransform.h>

#include "calls.h"
#include "com/com_object.h"

namespace corvantine_platform {

// Not final: a codec transform derives from it, implements the rest of IMFTransform and overrides
// whichever of these calls it answers differently.
class OneStreamTransform : public ComObject<IMFTransform, IMFTransform> {
public:
    OneStreamTransform() : ComObject("IMFTransform") {}

    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* input_minimum, DWORD* input_maximum, DWORD* output_minimum,
                                              DWORD* output_maximum) override {
        CORVANTINE_ENTER("IMFTransform::GetStreamLimits");
        // All four pointers are required. A minimum and maximum of 1 each way means the stream
        // count can never change.
        if (!input_minimum || !input_maximum || !output_minimum || !output_maximum) return E_POINTER;
        *input_minimum = *input_maximum = *output_minimum = *output_maximum = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* input_streams, DWORD* output_streams) override {
        CORVANTINE_ENTER("IMFTransform::GetStreamCount");
        if (!input_streams || !output_streams) return E_POINTER;
        *input_streams = *output_streams = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override {
        CORVANTINE_ENTER("IMFTransform::GetStreamIDs");
        return E_NOTIMPL;  // one fixed stream each way, numbered 0
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** attributes) override {
        CORVANTINE_ENTER("IMFTransform::GetAttributes");
        // The output is nulled before E_NOTIMPL, as in the two stream-attribute calls below, so a
        // caller does not keep a stale pointer.
        if (attributes) *attributes = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes** attributes) override {
        CORVANTINE_ENTER("IMFTransform::GetInputStreamAttributes");
        if (attributes) *attributes = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes** attributes) override {
        CORVANTINE_ENTER("IMFTransform::GetOutputStreamAttributes");
        if (attributes) *attributes = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override {
        CORVANTINE_ENTER("IMFTransform::DeleteInputStream");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override {
        CORVANTINE_ENTER("IMFTransform::AddInputStreams");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override {
        CORVANTINE_ENTER("IMFTransform::SetOutputBounds");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override {
        CORVANTINE_ENTER("IMFTransform::ProcessEvent");
        return E_NOTIMPL;
    }
};

}  // namespace corvantine_platform
