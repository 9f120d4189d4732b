// The Windows base calls of the platform layer keep the Windows contract.

#include <gtest/gtest.h>
#include <windows.h>

#include <corvantine_platform/threads.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "common/thread_name.h"
#include "common/wide.h"

namespace {

TEST(MultiByteToWideChar, SizesTerminatorAndShortBuffer) {
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xc3\xa9", -1, nullptr, 0), 3) << "counts the terminator";
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xc3\xa9", 3, nullptr, 0), 2);
    wchar_t out[2];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, out, 2), 0) << "an empty input is refused";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(MultiByteToWideChar, IllFormedInputIsReplacedOrRefused) {
    EXPECT_EQ(corvantine::to_wide("a\xff\xe2\x82z"), L"a\uFFFD\uFFFDz");
    EXPECT_EQ(corvantine::to_wide("\xf0\x9f\x98\x80"), L"\U0001F600");
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xff", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(WideCharToMultiByte, LoneSurrogatesAreReplacedOrRefused) {
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b'};
    EXPECT_EQ(corvantine::from_wide(std::wstring_view(lone, 3)), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(corvantine::from_wide(L"\U0001F600\u00e9"), "\xf0\x9f\x98\x80\xc3\xa9");
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", 1, nullptr, 0, nullptr, &used), 0)
        << "UTF-8 has no default character";
}

TEST(GetEnvironmentVariableW, AsksForTheSizeThenFills) {
    setenv("CORVANTINE_PLATFORM_TEST", "caf\xc3\xa9", 1);
    EXPECT_EQ(GetEnvironmentVariableW(L"CORVANTINE_PLATFORM_TEST", nullptr, 0), 5u);
    wchar_t buffer[5];
    EXPECT_EQ(GetEnvironmentVariableW(L"CORVANTINE_PLATFORM_TEST", buffer, 5), 4u);
    EXPECT_EQ(std::wstring(buffer), L"caf\u00e9");
    unsetenv("CORVANTINE_PLATFORM_TEST");
    EXPECT_EQ(GetEnvironmentVariableW(L"CORVANTINE_PLATFORM_TEST", buffer, 5), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

TEST(FormatMessageW, GivesTheSystemTextWithItsLineEnd) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(E_INVALIDARG), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text, length), L"The parameter is incorrect.\r\n");
    LocalFree(text);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 0x12345678u, 0,
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr),
              0u);
}

std::string kernel_thread_name() {
    std::ifstream comm("/proc/thread-self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(ThreadNames, FullNameIsKeptWhileLinuxKeepsFifteenBytes) {
    std::string kernel, described;
    std::vector<std::string> live;
    std::thread worker([&] {
        corvantine::name_this_thread("camera-sender-reader");
        kernel = kernel_thread_name();
        wchar_t* text = nullptr;
        ASSERT_EQ(GetThreadDescription(GetCurrentThread(), &text), S_OK);
        described = corvantine::from_wide(text);
        LocalFree(text);
        live = corvantine_platform::live_thread_names();
    });
    worker.join();
    EXPECT_EQ(kernel, "camera-sender-r");
    EXPECT_EQ(described, "camera-sender-reader");
    EXPECT_NE(std::find(live.begin(), live.end(), "camera-sender-reader"), live.end());
    const auto after = corvantine_platform::live_thread_names();
    EXPECT_EQ(std::find(after.begin(), after.end(), "camera-sender-reader"), after.end()) << "gone with its thread";
}

TEST(ThreadNames, KernelNameIsCutOnACharacterBoundary) {
    std::string kernel;
    std::thread worker([&] {
        corvantine::name_this_thread("abcdefghijklmn\xc3\xa9xyz");  // the é would straddle byte 15
        kernel = kernel_thread_name();
    });
    worker.join();
    EXPECT_EQ(kernel, "abcdefghijklmn");
}

}  // namespace

#include "common/windows_error.h"

namespace {

TEST(WindowsErrorText, BothFormsWithAndWithoutASystemMessage) {
    EXPECT_EQ(corvantine::hresult_text(E_INVALIDARG), "The parameter is incorrect. (0x80070057)");
    EXPECT_EQ(corvantine::hresult_text(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)),
              "The specified module could not be found. (0x8007007E)");
    EXPECT_EQ(corvantine::hresult_text(static_cast<HRESULT>(0x8899AABBu)), "0x8899AABB");
    EXPECT_EQ(corvantine::os_error_text(ERROR_FILE_NOT_FOUND),
              "The system cannot find the file specified. (os error 2)");
    EXPECT_EQ(corvantine::os_error_text(99999), "os error 99999");
}

}  // namespace
