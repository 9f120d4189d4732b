#include "media_foundation/attribute_store.h"

#include <combaseapi.h>

namespace corvantine_platform {

MF_ATTRIBUTE_TYPE attribute_type(const AttributeValue& value) {
    constexpr MF_ATTRIBUTE_TYPE types[] = {MF_ATTRIBUTE_UINT32, MF_ATTRIBUTE_UINT64, MF_ATTRIBUTE_DOUBLE,
                                           MF_ATTRIBUTE_GUID,   MF_ATTRIBUTE_STRING, MF_ATTRIBUTE_BLOB,
                                           MF_ATTRIBUTE_IUNKNOWN};
    return types[value.index()];
}

bool same_value(const AttributeValue& a, const AttributeValue& b) {
    if (a.index() != b.index()) return false;
    return a == b;
}

HRESULT to_propvariant(const AttributeValue& value, PROPVARIANT* out) {
    PropVariantInit(out);
    out->vt = static_cast<VARTYPE>(attribute_type(value));
    switch (value.index()) {
        case 0:
            out->ulVal = std::get<UINT32>(value);
            break;
        case 1:
            out->uhVal.QuadPart = std::get<UINT64>(value);
            break;
        case 2:
            out->dblVal = std::get<double>(value);
            break;
        case 3:
            out->puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
            if (out->puuid == nullptr) return E_OUTOFMEMORY;
            *out->puuid = std::get<GUID>(value);
            break;
        case 4: {
            const std::wstring& text = std::get<std::wstring>(value);
            out->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
            if (out->pwszVal == nullptr) return E_OUTOFMEMORY;
            text.copy(out->pwszVal, text.size());
            out->pwszVal[text.size()] = 0;
            break;
        }
        case 5: {
            const auto& blob = std::get<std::vector<UINT8>>(value);
            out->caub.cElems = static_cast<ULONG>(blob.size());
            out->caub.pElems = static_cast<UCHAR*>(CoTaskMemAlloc(blob.size()));
            if (out->caub.pElems == nullptr) return E_OUTOFMEMORY;
            if (!blob.empty()) std::memcpy(out->caub.pElems, blob.data(), blob.size());
            break;
        }
        default:
            out->punkVal = std::get<Ref<IUnknown>>(value).share_out();
            break;
    }
    return S_OK;
}

std::optional<AttributeValue> from_propvariant(const PROPVARIANT& value) {
    switch (value.vt) {
        case VT_UI4:
            return std::optional<AttributeValue>(std::in_place, static_cast<UINT32>(value.ulVal));
        case VT_UI8:
            return std::optional<AttributeValue>(std::in_place, static_cast<UINT64>(value.uhVal.QuadPart));
        case VT_R8:
            return std::optional<AttributeValue>(std::in_place, value.dblVal);
        case VT_CLSID:
            if (value.puuid == nullptr) return std::nullopt;
            return std::optional<AttributeValue>(std::in_place, *value.puuid);
        case VT_LPWSTR:
            if (value.pwszVal == nullptr) return std::nullopt;
            return std::optional<AttributeValue>(std::in_place, std::wstring(value.pwszVal));
        case VT_VECTOR | VT_UI1:
            return std::optional<AttributeValue>(std::in_place, std::vector<UINT8>(value.caub.pElems, value.caub.pElems + value.caub.cElems));
        case VT_UNKNOWN:
            return std::optional<AttributeValue>(std::in_place, Ref<IUnknown>::share(value.punkVal));
        default:
            return std::nullopt;
    }
}

AttributeItems read_attributes(IMFAttributes* attributes) {
    AttributeItems items;
    UINT32 count = 0;
    if (FAILED(attributes->GetCount(&count))) return items;
    for (UINT32 i = 0; i < count; ++i) {
        GUID key;
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(attributes->GetItemByIndex(i, &key, &value))) {
            if (auto converted = from_propvariant(value)) items.push_back(AttributeItem{key, std::move(*converted)});
        }
        PropVariantClear(&value);
    }
    return items;
}

}  // namespace corvantine_platform
