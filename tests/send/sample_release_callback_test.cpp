// The NV12 sample-release callback as COM sees it: the interfaces it answers,
// one identity behind all of them, its marshalling through the free-threaded
// marshaler, and its references coming back to none.

#include <gtest/gtest.h>

#include <combaseapi.h>
#include <inspectable.h>
#include <mfobjects.h>
#include <objidl.h>

#include <cstring>
#include <memory>
#include <string>

#include "plugin/send/encode/sample_release_callback.h"

namespace corvantine::test {
namespace {

using send::Nv12Slots;
using send::SampleReleaseCallback;

struct Answered {
    const char* name;
    IID iid;
};

class SampleReleaseCallbackInterfaces : public ::testing::TestWithParam<Answered> {};

IUnknown* identity_of(IUnknown* any) {
    IUnknown* identity = nullptr;
    EXPECT_EQ(any->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    if (identity != nullptr) identity->Release();
    return identity;
}

TEST_P(SampleReleaseCallbackInterfaces, AnswersWithOneIdentityAndGivesEveryReferenceBack) {
    auto slots = std::make_shared<Nv12Slots>();
    SampleReleaseCallback* callback = SampleReleaseCallback::make(slots, 2);
    IUnknown* identity = identity_of(static_cast<IMFAsyncCallback*>(callback));

    IUnknown* answer = nullptr;
    ASSERT_EQ(callback->QueryInterface(GetParam().iid, reinterpret_cast<void**>(&answer)), S_OK);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(identity_of(answer), identity);
    // The answer counts as a reference of the callback itself.
    EXPECT_EQ(callback->AddRef(), 3u);
    EXPECT_EQ(callback->Release(), 2u);
    answer->Release();

    EXPECT_EQ(callback->Release(), 0u);
    EXPECT_EQ(slots.use_count(), 1) << "the callback was not freed";
}

INSTANTIATE_TEST_SUITE_P(
    Callback, SampleReleaseCallbackInterfaces,
    ::testing::Values(Answered{"IUnknown", IID_IUnknown}, Answered{"IMFAsyncCallback", IID_IMFAsyncCallback},
                      Answered{"IAgileObject", IID_IAgileObject}, Answered{"IInspectable", __uuidof(IInspectable)},
                      Answered{"IMarshal", IID_IMarshal}),
    [](const ::testing::TestParamInfo<Answered>& info) { return std::string(info.param.name); });

TEST(SampleReleaseCallback, MarshalsThroughTheFreeThreadedMarshaler) {
    auto slots = std::make_shared<Nv12Slots>();
    SampleReleaseCallback* callback = SampleReleaseCallback::make(slots, 0);
    IMarshal* marshal = nullptr;
    ASSERT_EQ(callback->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
    CLSID unmarshaler{};
    EXPECT_EQ(marshal->GetUnmarshalClass(IID_IMFAsyncCallback, static_cast<IMFAsyncCallback*>(callback),
                                         MSHCTX_INPROC, nullptr, 0, &unmarshaler),
              S_OK);
    const CLSID in_process_free_marshaler = {
        0x0000033A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    EXPECT_EQ(std::memcmp(&unmarshaler, &in_process_free_marshaler, sizeof(CLSID)), 0);
    marshal->Release();
    EXPECT_EQ(callback->Release(), 0u);
    EXPECT_EQ(slots.use_count(), 1);
}

TEST(SampleReleaseCallback, AnswersNoOtherInterfaceAndClearsOnlyItsOwnFlag) {
    auto slots = std::make_shared<Nv12Slots>();
    for (auto& flag : slots->busy) flag.store(true);
    SampleReleaseCallback* callback = SampleReleaseCallback::make(slots, 1);
    const IID class_factory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(callback->QueryInterface(class_factory, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);

    DWORD flags = 0;
    DWORD queue = 0;
    EXPECT_EQ(callback->GetParameters(&flags, &queue), E_NOTIMPL);
    EXPECT_EQ(callback->Invoke(nullptr), S_OK);
    EXPECT_TRUE(slots->busy[0].load());
    EXPECT_FALSE(slots->busy[1].load());
    EXPECT_TRUE(slots->busy[2].load());
    EXPECT_TRUE(slots->busy[3].load());
    EXPECT_EQ(callback->Release(), 0u);
}

TEST(SampleReleaseCallback, TellsItsInterfacesAsAnInspectable) {
    auto slots = std::make_shared<Nv12Slots>();
    SampleReleaseCallback* callback = SampleReleaseCallback::make(slots, 3);
    IInspectable* inspectable = nullptr;
    ASSERT_EQ(callback->QueryInterface(__uuidof(IInspectable), reinterpret_cast<void**>(&inspectable)), S_OK);
    ULONG count = 0;
    IID* iids = nullptr;
    ASSERT_EQ(inspectable->GetIids(&count, &iids), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::memcmp(&iids[0], &IID_IMFAsyncCallback, sizeof(IID)), 0);
    CoTaskMemFree(iids);
    TrustLevel level = FullTrust;
    EXPECT_EQ(inspectable->GetTrustLevel(&level), S_OK);
    EXPECT_EQ(level, BaseTrust);
    inspectable->Release();
    EXPECT_EQ(callback->Release(), 0u);
}

}  // namespace
}  // namespace corvantine::test
