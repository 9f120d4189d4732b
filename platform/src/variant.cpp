// VARIANT's initialisation and clearing (oleaut32).

#include <oleauto.h>

#include <cstring>

void WINAPI VariantInit(VARIANT* value) {
    if (value != nullptr) std::memset(value, 0, sizeof *value);
}

HRESULT WINAPI VariantClear(VARIANT* value) {
    if (value == nullptr) return E_INVALIDARG;
    if (value->vt == VT_UNKNOWN && value->punkVal != nullptr) value->punkVal->Release();
    if (value->vt == VT_BSTR && value->bstrVal != nullptr) SysFreeString(value->bstrVal);
    VariantInit(value);
    return S_OK;
}
