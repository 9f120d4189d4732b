// The free-threaded marshaler aggregated into an object of the test: its inner
// IUnknown stays its own, its IMarshal speaks for the controlling object.

#include <gtest/gtest.h>

#include <windows.h>

#include <combaseapi.h>
#include <objidl.h>

#include <cstring>

namespace {

// A controlling object that counts its references and hands IMarshal to the marshaler.
class Outer final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == IID_IMarshal && inner != nullptr) return inner->QueryInterface(riid, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    ULONG references = 1;
    IUnknown* inner = nullptr;
};

TEST(CoCreateFreeThreadedMarshaler, AggregatedMarshalSpeaksForTheOuterObject) {
    Outer outer;
    ASSERT_EQ(CoCreateFreeThreadedMarshaler(&outer, &outer.inner), S_OK);
    ASSERT_NE(outer.inner, nullptr);
    EXPECT_EQ(outer.references, 1u) << "the marshaler holds no reference to its controller";

    IMarshal* marshal = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
    ASSERT_NE(marshal, nullptr);
    EXPECT_EQ(outer.references, 2u) << "IMarshal's reference is the controller's";
    IUnknown* identity = nullptr;
    ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();

    CLSID unmarshaler{};
    EXPECT_EQ(marshal->GetUnmarshalClass(IID_IUnknown, &outer, MSHCTX_INPROC, nullptr, 0, &unmarshaler), S_OK);
    const CLSID in_process_free_marshaler = {
        0x0000033A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    EXPECT_EQ(std::memcmp(&unmarshaler, &in_process_free_marshaler, sizeof(CLSID)), 0);
    marshal->Release();
    EXPECT_EQ(outer.references, 1u);

    // The inner IUnknown answers for itself, not for the controller.
    IUnknown* inner = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_EQ(inner, outer.inner);
    inner->Release();
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(outer.references, 1u);
}

}  // namespace
