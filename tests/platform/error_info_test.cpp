// The thread's COM error object.

#include <oleauto.h>

#include <corvantine_platform/error_info.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ErrorInfo, GetHandsOverAndClearsTheThreadsObject) {
    IErrorInfo* none = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
    EXPECT_EQ(none, nullptr);

    IErrorInfo* made = corvantine_platform::make_error_info(L"busy");
    ASSERT_EQ(SetErrorInfo(0, made), S_OK);
    made->Release();
    std::thread([] {
        IErrorInfo* other = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &other), S_FALSE);  // each thread has its own
    }).join();

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    BSTR description = nullptr;
    ASSERT_EQ(got->GetDescription(&description), S_OK);
    EXPECT_EQ(SysStringLen(description), 4u);
    EXPECT_EQ(std::wstring(description), L"busy");
    SysFreeString(description);
    got->Release();
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
}

}  // namespace
