// The COM, library and Media Foundation part of the platform layer keeps
// Windows' contract: counts, refusals and the AAC decoder transform's answers.

#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>
#include <wmcodecdsp.h>

#include <corvantine_platform/calls.h>
#include <corvantine_platform/com.h>
#include <corvantine_platform/libraries.h>
#include <corvantine_platform/media_foundation.h>

#include <cstring>
#include <thread>
#include <vector>

#include "support/aac_fixture.h"
#include "support/library_entry.h"
#include "support/platform_calls.h"

namespace {

namespace platform = corvantine_platform;
using corvantine::test::entry;
using corvantine::test::fail_layer_call;

TEST(Libraries, LoadCountsAndRefusals) {
    // The layer refuses this system library outright and reports it the way a failed Windows load
    // does.
    EXPECT_EQ(LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // Two loads under differently cased names must give one handle and count as two loads, so the
    // name match ignores case.
    const HMODULE a = LoadLibraryExW(L"MFPlat.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const HMODULE b = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // The count is queried under the lower-case name, yet it covers both loads at 37 and 38.
    EXPECT_EQ(platform::library_load_count(L"mfplat.dll"), 2);
    EXPECT_NE(GetProcAddress(a, "MFCreateSample"), nullptr);
    EXPECT_EQ(GetProcAddress(a, "MFNoSuchThing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // Hiding one export makes GetProcAddress fail for it while the library stays loaded.
    platform::set_export_missing(L"mfplat.dll", "MFCreateSample", true);
    EXPECT_EQ(GetProcAddress(a, "MFCreateSample"), nullptr);
    platform::restore_libraries();
    // Each successful load needs its own FreeLibrary: the two loads at 37 and 38 take exactly two
    // frees, and the third at 50 has nothing left to release.
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_TRUE(FreeLibrary(b));
    EXPECT_FALSE(FreeLibrary(a)) << "no load left";
    EXPECT_EQ(GetProcAddress(a, "MFCreateSample"), nullptr) << "a freed library has no entry points";
}

TEST(Com, EntriesArePerThreadAndModesDoNotMix) {
    // The first entry on a thread returns S_OK and a repeat in the same mode returns S_FALSE. Both
    // count as entries and each needs its own CoUninitialize.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // Asking for another mode on an entered thread is refused and adds no entry, so the count
    // below stays at 2.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(platform::com_entries_on_this_thread(), 2);
    // A fresh thread starts with no entries, and creation there fails until it enters COM itself.
    // It then enters and leaves once so it ends balanced.
    std::thread([] {
        EXPECT_EQ(platform::com_entries_on_this_thread(), 0);
        IMFTransform* transform = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_CMSAACDecMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                   reinterpret_cast<void**>(&transform)),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
    // Two uninitializes match the two successful entries; the refused multithreaded call needs
    // none.
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(platform::com_entries_on_this_thread(), 0);
    // The worker thread left COM before it ended, so no thread is recorded as ending inside it.
    EXPECT_EQ(platform::threads_ended_in_com(), 0);
}

TEST(Com, CreationRefusals) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IMFTransform* transform = nullptr;
    // A class the layer does not provide.
    constexpr GUID unknown = {0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    // An unknown class id fails before any interface is looked at.
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                               reinterpret_cast<void**>(&transform)),
              REGDB_E_CLASSNOTREG);
    // A known class asked for an interface it lacks is refused, and the out pointer is left null.
    EXPECT_EQ(CoCreateInstance(CLSID_CMSAACDecMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFMediaType,
                               reinterpret_cast<void**>(&transform)),
              E_NOINTERFACE);
    EXPECT_EQ(transform, nullptr);
    // Neither refused creation may leave an object alive.
    EXPECT_EQ(platform::live_com_objects(), 0);
    CoUninitialize();
}

// A started Media Foundation with its creation functions.
class MediaFoundation : public testing::Test {
protected:
    // Steps run in order: COM first, then the library, then MFStartup through its entry point,
    // then the creation functions. The same `entry` helper resolves every one by name from the
    // loaded module.
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        module_ = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        ASSERT_NE(module_, nullptr);
        ASSERT_EQ(entry<decltype(&MFStartup)>(module_, "MFStartup")(MF_VERSION, MFSTARTUP_LITE), S_OK);
        create_type_ = entry<decltype(&MFCreateMediaType)>(module_, "MFCreateMediaType");
        create_sample_ = entry<decltype(&MFCreateSample)>(module_, "MFCreateSample");
        create_buffer_ = entry<decltype(&MFCreateMemoryBuffer)>(module_, "MFCreateMemoryBuffer");
    }
    // Teardown runs in the reverse order of SetUp. The checks at 106 and 107 then require that
    // every test released its objects and that the startup was matched by MFShutdown. Injected
    // failures and the decoder output setting are reset so neither carries into the next test.
    void TearDown() override {
        entry<decltype(&MFShutdown)>(module_, "MFShutdown")();
        FreeLibrary(module_);
        CoUninitialize();
        EXPECT_EQ(platform::live_com_objects(), 0);
        EXPECT_EQ(platform::media_foundation_starts(), 0);
        platform::clear_call_failures();
        platform::set_aac_decoder_output_piece(0);
    }

    // Builds a sample from one buffer of capacity `size` whose current length is `bytes.size()`.
    // Capacity can exceed content: `sample_with({}, 1024)` gives an empty buffer with room for
    // 1024 bytes. `bytes` must fit in `size`.
    IMFSample* sample_with(const std::vector<std::uint8_t>& bytes, DWORD size) {
        IMFMediaBuffer* buffer = nullptr;
        IMFSample* sample = nullptr;
        EXPECT_EQ(create_buffer_(size, &buffer), S_OK);
        BYTE* data = nullptr;
        buffer->Lock(&data, nullptr, nullptr);
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        buffer->Unlock();
        buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
        create_sample_(&sample);
        // The sample holds the buffer from here on, so the local reference is dropped and the
        // caller releases only the sample.
        sample->AddBuffer(buffer);
        buffer->Release();
        return sample;
    }

    // The returned type belongs to the caller, who must Release it. `user_data` is stored as
    // given, so the decoder tests can feed it both good and malformed blobs.
    IMFMediaType* aac_type(UINT32 rate, UINT32 channels, const std::vector<std::uint8_t>& user_data) {
        IMFMediaType* type = nullptr;
        create_type_(&type);
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
        type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
        type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
        type->SetBlob(MF_MT_USER_DATA, user_data.data(), static_cast<UINT32>(user_data.size()));
        return type;
    }

    HMODULE module_ = nullptr;
    decltype(&MFCreateMediaType) create_type_ = nullptr;
    decltype(&MFCreateSample) create_sample_ = nullptr;
    decltype(&MFCreateMemoryBuffer) create_buffer_ = nullptr;
};

TEST_F(MediaFoundation, AttributesAnswerAsWindowsDoes) {
    IMFMediaType* type = nullptr;
    ASSERT_EQ(create_type_(&type), S_OK);
    UINT32 value = 0;
    EXPECT_EQ(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &value), MF_E_ATTRIBUTENOTFOUND);
    type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    // Reading a GUID attribute as a UINT32 is a type mismatch, not a missing attribute.
    EXPECT_EQ(type->GetUINT32(MF_MT_SUBTYPE, &value), MF_E_INVALIDTYPE);
    const UINT8 blob[] = {1, 2, 3};
    type->SetBlob(MF_MT_USER_DATA, blob, 3);
    UINT8 small[2];
    // A 3-byte blob does not fit a 2-byte destination, so nothing is copied.
    EXPECT_EQ(type->GetBlob(MF_MT_USER_DATA, small, 2, nullptr), E_NOT_SUFFICIENT_BUFFER);
    IMFMediaType* copy = nullptr;
    create_type_(&copy);
    EXPECT_EQ(type->CopyAllItems(copy), S_OK);
    BOOL same = FALSE;
    // After CopyAllItems the copy holds the same items as the source, so a full-match comparison
    // reports them equal.
    EXPECT_EQ(type->Compare(copy, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
    EXPECT_TRUE(same);
    copy->Release();
    type->Release();
}

TEST_F(MediaFoundation, BuffersAndSamplesKeepTheirLengths) {
    IMFMediaBuffer* buffer = nullptr;
    ASSERT_EQ(create_buffer_(16, &buffer), S_OK);
    // A buffer created with capacity 16 refuses a current length of 17 and accepts 16.
    EXPECT_EQ(buffer->SetCurrentLength(17), E_INVALIDARG);
    EXPECT_EQ(buffer->SetCurrentLength(16), S_OK);
    IMFSample* sample = nullptr;
    create_sample_(&sample);
    LONGLONG time = 0;
    // A new sample carries no timestamp until one is set.
    EXPECT_EQ(sample->GetSampleTime(&time), MF_E_NO_SAMPLE_TIMESTAMP);
    sample->AddBuffer(buffer);
    // The same buffer added twice counts twice: 16 + 16 gives the total of 32 checked below.
    sample->AddBuffer(buffer);
    DWORD total = 0;
    sample->GetTotalLength(&total);
    EXPECT_EQ(total, 32u);
    buffer->Release();
    sample->Release();
}

class AacTransform : public MediaFoundation {
protected:
    // The decoder is created only after the base SetUp has entered COM and started Media
    // Foundation.
    void SetUp() override {
        MediaFoundation::SetUp();
        ASSERT_EQ(CoCreateInstance(CLSID_CMSAACDecMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                   reinterpret_cast<void**>(&transform_)),
                  S_OK);
    }
    // The decoder is released before the base TearDown, so the live-object check there can see
    // zero.
    void TearDown() override {
        if (transform_) transform_->Release();
        MediaFoundation::TearDown();
    }
    // The input type's user data is a 12-byte header followed by the stream's config bytes. The
    // loop walks the offered output types by index until one has the requested subtype. If that
    // subtype is never offered, the failed assertion on MF_E_NO_MORE_TYPES ends the loop.
    void set_types(const corvantine::test::AacStream& stream, const GUID& subtype) {
        std::vector<std::uint8_t> user_data = {0, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        user_data.insert(user_data.end(), stream.audio_specific_config.begin(), stream.audio_specific_config.end());
        IMFMediaType* input = aac_type(stream.sample_rate, stream.channels, user_data);
        ASSERT_EQ(transform_->SetInputType(0, input, 0), S_OK);
        input->Release();
        for (DWORD i = 0;; ++i) {
            IMFMediaType* offered = nullptr;
            ASSERT_EQ(transform_->GetOutputAvailableType(0, i, &offered), S_OK);
            GUID offered_subtype;
            offered->GetGUID(MF_MT_SUBTYPE, &offered_subtype);
            if (offered_subtype == subtype) {
                ASSERT_EQ(transform_->SetOutputType(0, offered, 0), S_OK);
                offered->Release();
                return;
            }
            offered->Release();
        }
    }
    IMFTransform* transform_ = nullptr;
};

TEST_F(AacTransform, TypesMustBeSetFirstAndFloatIsOfferedBeforeIntegers) {
    IMFMediaType* type = nullptr;
    // Before an input type is set, neither output types nor output stream info are available.
    EXPECT_EQ(transform_->GetOutputAvailableType(0, 0, &type), MF_E_TRANSFORM_TYPE_NOT_SET);
    MFT_OUTPUT_STREAM_INFO info;
    EXPECT_EQ(transform_->GetOutputStreamInfo(0, &info), MF_E_TRANSFORM_TYPE_NOT_SET);
    IMFMediaType* input = aac_type(48000, 2, {0, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x90});
    // The decoder has only stream 0, so stream 1 is refused.
    EXPECT_EQ(transform_->SetInputType(1, input, 0), MF_E_INVALIDSTREAMNUMBER);
    ASSERT_EQ(transform_->SetInputType(0, input, 0), S_OK);
    input->Release();
    // Float is offered first and 16-bit PCM second. Block alignment is channels × bits / 8, which
    // gives 2 × 32 / 8 = 8 and 2 × 16 / 8 = 4.
    const GUID expected[] = {MFAudioFormat_Float, MFAudioFormat_PCM};
    const UINT32 bits[] = {32, 16};
    for (DWORD i = 0; i < 2; ++i) {
        ASSERT_EQ(transform_->GetOutputAvailableType(0, i, &type), S_OK);
        GUID subtype;
        UINT32 value = 0;
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        EXPECT_TRUE(subtype == expected[i]) << i;
        type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &value);
        EXPECT_EQ(value, bits[i]);
        type->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &value);
        EXPECT_EQ(value, 2 * bits[i] / 8);
        type->Release();
    }
    EXPECT_EQ(transform_->GetOutputAvailableType(0, 2, &type), MF_E_NO_MORE_TYPES);
    IMFSample* sample = sample_with({1, 2, 3}, 3);
    // Input is refused until the output type is also set, not only the input type.
    EXPECT_EQ(transform_->ProcessInput(0, sample, 0), MF_E_TRANSFORM_TYPE_NOT_SET) << "no output type yet";
    sample->Release();
}

TEST_F(AacTransform, InputTypesThatDoNotFitAreRefused) {
    const std::vector<std::uint8_t> good = {0, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x90};
    std::vector<std::uint8_t> adts_payload = good;
    adts_payload[0] = 1;
    // Four blobs, each a different way to break the good one: 11 bytes (shorter than the 12-byte
    // header), a changed first byte, a changed fifth byte, and a header followed by only one
    // config byte.
    const std::vector<std::vector<std::uint8_t>> bad = {{0, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0},
                                                        adts_payload,
                                                        {0, 0, 0xFE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x90},
                                                        {0, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11}};
    for (const auto& user_data : bad) {
        IMFMediaType* type = aac_type(48000, 2, user_data);
        EXPECT_EQ(transform_->SetInputType(0, type, 0), MF_E_INVALIDMEDIATYPE) << user_data.size();
        type->Release();
    }
    IMFMediaType* type = aac_type(48000, 2, good);
    type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
    // A type with the right user data but a non-AAC subtype is refused as well.
    EXPECT_EQ(transform_->SetInputType(0, type, 0), MF_E_INVALIDMEDIATYPE);
    type->DeleteItem(MF_MT_SUBTYPE);
    type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    // A test-only set checks the type and answers S_OK without keeping it, so the current type
    // below is still unset.
    EXPECT_EQ(transform_->SetInputType(0, type, MFT_SET_TYPE_TEST_ONLY), S_OK);
    IMFMediaType* current = nullptr;
    EXPECT_EQ(transform_->GetInputCurrentType(0, &current), MF_E_TRANSFORM_TYPE_NOT_SET) << "only tested";
    type->Release();
}

TEST_F(AacTransform, HoldsOnePacketAndRefusesTheNextUntilItIsTaken) {
    const auto stream = corvantine::test::make_aac_stream(48000, 2);
    ASSERT_GT(stream.frames.size(), 3u);
    set_types(stream, MFAudioFormat_Float);
    MFT_OUTPUT_STREAM_INFO info{};
    ASSERT_EQ(transform_->GetOutputStreamInfo(0, &info), S_OK);
    // This flag is clear, so ProcessOutput writes into a sample the caller supplies. `info.cbSize`
    // gives the room that sample needs.
    EXPECT_EQ(info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES, 0u) << "the caller gives the sample";

    IMFSample* first = sample_with(stream.frames[0], static_cast<DWORD>(stream.frames[0].size()));
    IMFSample* second = sample_with(stream.frames[1], static_cast<DWORD>(stream.frames[1].size()));
    ASSERT_EQ(transform_->ProcessInput(0, first, 0), S_OK);
    // While the first packet is still undecoded, a second is refused instead of queued.
    EXPECT_EQ(transform_->ProcessInput(0, second, 0), MF_E_NOTACCEPTING);

    IMFSample* small = sample_with({}, 1024);
    MFT_OUTPUT_DATA_BUFFER out{0, small, 0, nullptr};
    DWORD status = 0;
    // A 1024-byte sample cannot hold 1024 frames of two-channel float, which is 1024 × 2 × 4 =
    // 8192 bytes. The refusal keeps the pending output for the next call.
    EXPECT_EQ(transform_->ProcessOutput(0, 1, &out, &status), MF_E_BUFFERTOOSMALL);
    IMFSample* big = sample_with({}, info.cbSize);
    out.pSample = big;
    ASSERT_EQ(transform_->ProcessOutput(0, 1, &out, &status), S_OK) << "the output waited for a buffer";
    IMFMediaBuffer* buffer = nullptr;
    big->GetBufferByIndex(0, &buffer);
    DWORD length = 0;
    buffer->GetCurrentLength(&length);
    EXPECT_EQ(length, 1024u * 2 * sizeof(float));
    buffer->Release();
    // Once the one held packet has been taken, the decoder asks for more input.
    EXPECT_EQ(transform_->ProcessOutput(0, 1, &out, &status), MF_E_TRANSFORM_NEED_MORE_INPUT);
    EXPECT_EQ(transform_->ProcessInput(0, second, 0), S_OK);
    // A flush drops the accepted second packet, so nothing comes out afterwards.
    EXPECT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
    EXPECT_EQ(transform_->ProcessOutput(0, 1, &out, &status), MF_E_TRANSFORM_NEED_MORE_INPUT) << "flushed";
    for (IMFSample* s : {first, second, small, big}) s->Release();
}

TEST_F(AacTransform, GivesSixteenBitSamplesWhenAsked) {
    const auto stream = corvantine::test::make_aac_stream(44100, 1);
    ASSERT_GT(stream.frames.size(), 3u);
    // Mono with 16-bit output gives 1024 × 1 × 2 = 2048 bytes, well within the 8192-byte sample.
    set_types(stream, MFAudioFormat_PCM);
    IMFSample* in = sample_with(stream.frames[2], static_cast<DWORD>(stream.frames[2].size()));
    ASSERT_EQ(transform_->ProcessInput(0, in, 0), S_OK);
    IMFSample* big = sample_with({}, 8192);
    MFT_OUTPUT_DATA_BUFFER out{0, big, 0, nullptr};
    DWORD status = 0;
    ASSERT_EQ(transform_->ProcessOutput(0, 1, &out, &status), S_OK);
    IMFMediaBuffer* buffer = nullptr;
    big->GetBufferByIndex(0, &buffer);
    DWORD length = 0;
    buffer->GetCurrentLength(&length);
    EXPECT_EQ(length, 1024u * sizeof(std::int16_t));
    buffer->Release();
    in->Release();
    big->Release();
}

TEST_F(AacTransform, AnyCallCanBeToldToFail) {
    // The failure is armed for this call name only. By the results below, the first call goes
    // through, the second returns E_UNEXPECTED, and later calls work again.
    fail_layer_call("IMFTransform::GetOutputStreamInfo", E_UNEXPECTED, 1, 1);
    MFT_OUTPUT_STREAM_INFO info;
    // Calls that are not failed answer normally: no types were set, so they report
    // MF_E_TRANSFORM_TYPE_NOT_SET.
    EXPECT_EQ(transform_->GetOutputStreamInfo(0, &info), MF_E_TRANSFORM_TYPE_NOT_SET) << "the first call is skipped";
    EXPECT_EQ(transform_->GetOutputStreamInfo(0, &info), E_UNEXPECTED);
    EXPECT_EQ(transform_->GetOutputStreamInfo(0, &info), MF_E_TRANSFORM_TYPE_NOT_SET) << "only once";
}

}  // namespace
