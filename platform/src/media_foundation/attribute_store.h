#pragma once
// IMFAttributes over an ordered list of keyed values, the base of media types,
// samples and activation objects. The store takes a lock per call, as
// Windows' standard implementation does.

#include <combaseapi.h>
#include <mferror.h>
#include <mfobjects.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "calls.h"
#include "com/com_object.h"

namespace corvantine_platform {

using AttributeValue =
    std::variant<UINT32, UINT64, double, GUID, std::wstring, std::vector<UINT8>, Ref<IUnknown>>;

struct AttributeItem {
    GUID key;
    AttributeValue value;
};

using AttributeItems = std::vector<AttributeItem>;

MF_ATTRIBUTE_TYPE attribute_type(const AttributeValue& value);
bool same_value(const AttributeValue& a, const AttributeValue& b);
HRESULT to_propvariant(const AttributeValue& value, PROPVARIANT* out);
std::optional<AttributeValue> from_propvariant(const PROPVARIANT& value);

// Every item of any attribute store, read through its public interface.
AttributeItems read_attributes(IMFAttributes* attributes);

// The value of `key` among the items, if it is there as a T.
template <class T>
std::optional<T> item(const AttributeItems& items, REFGUID key) {
    for (const AttributeItem& i : items) {
        if (i.key == key) {
            if (const T* value = std::get_if<T>(&i.value)) return *value;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

template <class Interface, class... Answered>
class AttributeStore : public ComObject<Interface, IMFAttributes, Answered...> {
public:
    explicit AttributeStore(const char* kind) : ComObject<Interface, IMFAttributes, Answered...>(kind) {}

    HRESULT STDMETHODCALLTYPE GetItem(REFGUID key, PROPVARIANT* value) override {
        CORVANTINE_ENTER("IMFAttributes::GetItem");
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const AttributeValue* found = find(key);
        if (found == nullptr) return MF_E_ATTRIBUTENOTFOUND;
        return value ? to_propvariant(*found, value) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override {
        CORVANTINE_ENTER("IMFAttributes::GetItemType");
        if (type == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const AttributeValue* found = find(key);
        if (found == nullptr) return MF_E_ATTRIBUTENOTFOUND;
        *type = attribute_type(*found);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) override {
        CORVANTINE_ENTER("IMFAttributes::CompareItem");
        if (result == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const AttributeValue* found = find(key);
        const auto theirs = from_propvariant(value);
        *result = found != nullptr && theirs && same_value(*found, *theirs);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match_type,
                                      BOOL* result) override {
        CORVANTINE_ENTER("IMFAttributes::Compare");
        if (theirs == nullptr || result == nullptr) return E_POINTER;
        AttributeItems other;
        {
            LayerScope inside;
            other = read_attributes(theirs);
        }
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const auto contains = [](const AttributeItems& in, const AttributeItem& item) {
            for (const AttributeItem& i : in) {
                if (i.key == item.key) return same_value(i.value, item.value);
            }
            return false;
        };
        const auto all_in = [&](const AttributeItems& from, const AttributeItems& to) {
            for (const AttributeItem& item : from) {
                if (!contains(to, item)) return false;
            }
            return true;
        };
        switch (match_type) {
            case MF_ATTRIBUTES_MATCH_OUR_ITEMS:
                *result = all_in(items_, other);
                break;
            case MF_ATTRIBUTES_MATCH_THEIR_ITEMS:
                *result = all_in(other, items_);
                break;
            case MF_ATTRIBUTES_MATCH_ALL_ITEMS:
                *result = items_.size() == other.size() && all_in(items_, other);
                break;
            case MF_ATTRIBUTES_MATCH_INTERSECTION: {
                bool equal = true;
                for (const AttributeItem& item : items_) {
                    for (const AttributeItem& o : other) {
                        if (o.key == item.key && !same_value(o.value, item.value)) equal = false;
                    }
                }
                *result = equal;
                break;
            }
            case MF_ATTRIBUTES_MATCH_SMALLER:
                *result = items_.size() <= other.size() ? all_in(items_, other) : all_in(other, items_);
                break;
            default:
                return E_INVALIDARG;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID key, UINT32* value) override {
        CORVANTINE_ENTER("IMFAttributes::GetUINT32");
        return get_as(key, value);
    }
    HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID key, UINT64* value) override {
        CORVANTINE_ENTER("IMFAttributes::GetUINT64");
        return get_as(key, value);
    }
    HRESULT STDMETHODCALLTYPE GetDouble(REFGUID key, double* value) override {
        CORVANTINE_ENTER("IMFAttributes::GetDouble");
        return get_as(key, value);
    }
    HRESULT STDMETHODCALLTYPE GetGUID(REFGUID key, GUID* value) override {
        CORVANTINE_ENTER("IMFAttributes::GetGUID");
        return get_as(key, value);
    }
    HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID key, UINT32* length) override {
        CORVANTINE_ENTER("IMFAttributes::GetStringLength");
        if (length == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const std::wstring* text = nullptr;
        if (const HRESULT hr = typed(key, text); FAILED(hr)) return hr;
        *length = static_cast<UINT32>(text->size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetString(REFGUID key, LPWSTR value, UINT32 buffer_size, UINT32* length) override {
        CORVANTINE_ENTER("IMFAttributes::GetString");
        if (value == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const std::wstring* text = nullptr;
        if (const HRESULT hr = typed(key, text); FAILED(hr)) return hr;
        if (buffer_size < text->size() + 1) return E_NOT_SUFFICIENT_BUFFER;
        text->copy(value, text->size());
        value[text->size()] = 0;
        if (length) *length = static_cast<UINT32>(text->size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override {
        CORVANTINE_ENTER("IMFAttributes::GetAllocatedString");
        if (value == nullptr || length == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const std::wstring* text = nullptr;
        if (const HRESULT hr = typed(key, text); FAILED(hr)) return hr;
        *value = static_cast<LPWSTR>(CoTaskMemAlloc((text->size() + 1) * sizeof(WCHAR)));
        if (*value == nullptr) return E_OUTOFMEMORY;
        text->copy(*value, text->size());
        (*value)[text->size()] = 0;
        *length = static_cast<UINT32>(text->size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID key, UINT32* size) override {
        CORVANTINE_ENTER("IMFAttributes::GetBlobSize");
        if (size == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const std::vector<UINT8>* blob = nullptr;
        if (const HRESULT hr = typed(key, blob); FAILED(hr)) return hr;
        *size = static_cast<UINT32>(blob->size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBlob(REFGUID key, UINT8* buffer, UINT32 buffer_size, UINT32* blob_size) override {
        CORVANTINE_ENTER("IMFAttributes::GetBlob");
        if (buffer == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const std::vector<UINT8>* blob = nullptr;
        if (const HRESULT hr = typed(key, blob); FAILED(hr)) return hr;
        if (buffer_size < blob->size()) return E_NOT_SUFFICIENT_BUFFER;
        if (!blob->empty()) std::memcpy(buffer, blob->data(), blob->size());
        if (blob_size) *blob_size = static_cast<UINT32>(blob->size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) override {
        CORVANTINE_ENTER("IMFAttributes::GetAllocatedBlob");
        if (buffer == nullptr || size == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const std::vector<UINT8>* blob = nullptr;
        if (const HRESULT hr = typed(key, blob); FAILED(hr)) return hr;
        *buffer = static_cast<UINT8*>(CoTaskMemAlloc(blob->size()));
        if (*buffer == nullptr) return E_OUTOFMEMORY;
        if (!blob->empty()) std::memcpy(*buffer, blob->data(), blob->size());
        *size = static_cast<UINT32>(blob->size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID key, REFIID riid, LPVOID* object) override {
        CORVANTINE_ENTER("IMFAttributes::GetUnknown");
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const Ref<IUnknown>* unknown = nullptr;
        if (const HRESULT hr = typed(key, unknown); FAILED(hr)) return hr;
        return (*unknown)->QueryInterface(riid, object);
    }
    HRESULT STDMETHODCALLTYPE SetItem(REFGUID key, REFPROPVARIANT value) override {
        CORVANTINE_ENTER("IMFAttributes::SetItem");
        auto converted = from_propvariant(value);
        if (!converted) return MF_E_INVALIDTYPE;
        set(key, std::move(*converted));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID key) override {
        CORVANTINE_ENTER("IMFAttributes::DeleteItem");
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->key == key) {
                items_.erase(it);
                break;
            }
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteAllItems() override {
        CORVANTINE_ENTER("IMFAttributes::DeleteAllItems");
        std::lock_guard<std::recursive_mutex> hold(lock_);
        items_.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID key, UINT32 value) override {
        CORVANTINE_ENTER("IMFAttributes::SetUINT32");
        set(key, value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID key, UINT64 value) override {
        CORVANTINE_ENTER("IMFAttributes::SetUINT64");
        set(key, value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetDouble(REFGUID key, double value) override {
        CORVANTINE_ENTER("IMFAttributes::SetDouble");
        set(key, value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID key, REFGUID value) override {
        CORVANTINE_ENTER("IMFAttributes::SetGUID");
        set(key, value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetString(REFGUID key, LPCWSTR value) override {
        CORVANTINE_ENTER("IMFAttributes::SetString");
        if (value == nullptr) return E_POINTER;
        set(key, std::wstring(value));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override {
        CORVANTINE_ENTER("IMFAttributes::SetBlob");
        if (buffer == nullptr && size > 0) return E_POINTER;
        set(key, std::vector<UINT8>(buffer, buffer + size));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID key, IUnknown* value) override {
        CORVANTINE_ENTER("IMFAttributes::SetUnknown");
        set(key, Ref<IUnknown>::share(value));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockStore() override {
        CORVANTINE_ENTER("IMFAttributes::LockStore");
        lock_.lock();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnlockStore() override {
        CORVANTINE_ENTER("IMFAttributes::UnlockStore");
        lock_.unlock();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) override {
        CORVANTINE_ENTER("IMFAttributes::GetCount");
        if (count == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        *count = static_cast<UINT32>(items_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override {
        CORVANTINE_ENTER("IMFAttributes::GetItemByIndex");
        if (key == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (index >= items_.size()) return E_INVALIDARG;
        *key = items_[index].key;
        return value ? to_propvariant(items_[index].value, value) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* destination) override {
        CORVANTINE_ENTER("IMFAttributes::CopyAllItems");
        if (destination == nullptr) return E_POINTER;
        const AttributeItems copy = items();
        LayerScope inside;
        destination->DeleteAllItems();
        for (const AttributeItem& item : copy) {
            PROPVARIANT value;
            PropVariantInit(&value);
            to_propvariant(item.value, &value);
            const HRESULT hr = destination->SetItem(item.key, value);
            PropVariantClear(&value);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

    // The layer's own access.
    AttributeItems items() {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        return items_;
    }
    void set(REFGUID key, AttributeValue value) {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (AttributeItem& item : items_) {
            if (item.key == key) {
                item.value = std::move(value);
                return;
            }
        }
        items_.push_back(AttributeItem{key, std::move(value)});
    }

protected:
    std::recursive_mutex lock_;

private:
    const AttributeValue* find(REFGUID key) const {
        for (const AttributeItem& item : items_) {
            if (item.key == key) return &item.value;
        }
        return nullptr;
    }
    template <class T>
    HRESULT typed(REFGUID key, const T*& out) const {
        const AttributeValue* found = find(key);
        if (found == nullptr) return MF_E_ATTRIBUTENOTFOUND;
        out = std::get_if<T>(found);
        return out ? S_OK : MF_E_INVALIDTYPE;
    }
    template <class T>
    HRESULT get_as(REFGUID key, T* value) {
        if (value == nullptr) return E_POINTER;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const T* found = nullptr;
        if (const HRESULT hr = typed(key, found); FAILED(hr)) return hr;
        *value = *found;
        return S_OK;
    }

    AttributeItems items_;
};

}  // namespace corvantine_platform
