// The call wrappers turn a failing HRESULT, or a success without an object,
// into a Windows error.

#include <gtest/gtest.h>

#include <mferror.h>
#include <mfobjects.h>

#include "plugin/media_loader/call_wrappers.h"

namespace {

// An activation object that answers ActivateObject as told; nothing else is used.
class FakeActivate final : public IMFActivate {
public:
    FakeActivate(HRESULT result, IMFTransform* gives) : result_(result), gives_(gives) {}
    HRESULT STDMETHODCALLTYPE ActivateObject(REFIID, void** object) override {
        *object = gives_;
        return result_;
    }
    HRESULT STDMETHODCALLTYPE ShutdownObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DetachObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
#define UNUSED_METHOD(name, ...) \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }
    UNUSED_METHOD(GetItem, REFGUID, PROPVARIANT*)
    UNUSED_METHOD(GetItemType, REFGUID, MF_ATTRIBUTE_TYPE*)
    UNUSED_METHOD(CompareItem, REFGUID, REFPROPVARIANT, BOOL*)
    UNUSED_METHOD(Compare, IMFAttributes*, MF_ATTRIBUTES_MATCH_TYPE, BOOL*)
    UNUSED_METHOD(GetUINT32, REFGUID, UINT32*)
    UNUSED_METHOD(GetUINT64, REFGUID, UINT64*)
    UNUSED_METHOD(GetDouble, REFGUID, double*)
    UNUSED_METHOD(GetGUID, REFGUID, GUID*)
    UNUSED_METHOD(GetStringLength, REFGUID, UINT32*)
    UNUSED_METHOD(GetString, REFGUID, LPWSTR, UINT32, UINT32*)
    UNUSED_METHOD(GetAllocatedString, REFGUID, LPWSTR*, UINT32*)
    UNUSED_METHOD(GetBlobSize, REFGUID, UINT32*)
    UNUSED_METHOD(GetBlob, REFGUID, UINT8*, UINT32, UINT32*)
    UNUSED_METHOD(GetAllocatedBlob, REFGUID, UINT8**, UINT32*)
    UNUSED_METHOD(GetUnknown, REFGUID, REFIID, LPVOID*)
    UNUSED_METHOD(SetItem, REFGUID, REFPROPVARIANT)
    UNUSED_METHOD(DeleteItem, REFGUID)
    UNUSED_METHOD(DeleteAllItems)
    UNUSED_METHOD(SetUINT32, REFGUID, UINT32)
    UNUSED_METHOD(SetUINT64, REFGUID, UINT64)
    UNUSED_METHOD(SetDouble, REFGUID, double)
    UNUSED_METHOD(SetGUID, REFGUID, REFGUID)
    UNUSED_METHOD(SetString, REFGUID, LPCWSTR)
    UNUSED_METHOD(SetBlob, REFGUID, const UINT8*, UINT32)
    UNUSED_METHOD(SetUnknown, REFGUID, IUnknown*)
    UNUSED_METHOD(LockStore)
    UNUSED_METHOD(UnlockStore)
    UNUSED_METHOD(GetCount, UINT32*)
    UNUSED_METHOD(GetItemByIndex, UINT32, GUID*, PROPVARIANT*)
    UNUSED_METHOD(CopyAllItems, IMFAttributes*)
#undef UNUSED_METHOD

private:
    HRESULT result_;
    IMFTransform* gives_;
};

TEST(ActivateTransform, ASuccessWithoutATransformIsAnError) {
    FakeActivate empty(S_OK, nullptr);
    auto activated = corvantine::plugin::activate_transform(&empty);
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error().text, "No such interface supported (0x80004002)");

    FakeActivate refusing(MF_E_INVALIDREQUEST, nullptr);
    activated = corvantine::plugin::activate_transform(&refusing);
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error().code, MF_E_INVALIDREQUEST);
    EXPECT_EQ(activated.error().text, "The request is invalid in the current state. (0xC00D36B2)");
}

}  // namespace
