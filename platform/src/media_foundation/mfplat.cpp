// mfplat.dll: the start count of Media Foundation and the creation functions.
// Calling one of them while the library is not loaded is fatal, as on Windows.

#include <mfapi.h>
#include <mferror.h>

#include <corvantine_platform/media_foundation.h>

#include <atomic>

#include "calls.h"
#include "com/classes.h"
#include "media_foundation/address_of.h"
#include "media_foundation/media_objects.h"
#include "media_foundation/mfplat_enter.h"

namespace corvantine_platform {

namespace {

// Successful MFStartup calls minus MFShutdown calls, never below zero; read through
// media_foundation_starts.
std::atomic<int> starts{0};

HRESULT WINAPI mf_startup(ULONG version, DWORD flags) {
    (void)flags;
    CORVANTINE_MFPLAT_ENTER("MFStartup");
    // Windows 7 and later take this version; Vista's 0x10070 as well.
    if (version != MF_VERSION && version != 0x10070) return MF_E_BAD_STARTUP_VERSION;
    starts.fetch_add(1);
    return S_OK;
}

HRESULT WINAPI mf_shutdown() {
    CORVANTINE_MFPLAT_ENTER("MFShutdown");
    // Decrements only while the count is positive. On failure compare_exchange_weak reloads now,
    // so a race retries with the fresh value. An extra MFShutdown leaves the count at 0 and still
    // returns S_OK.
    int now = starts.load();
    while (now > 0 && !starts.compare_exchange_weak(now, now - 1)) {
    }
    return S_OK;
}

HRESULT WINAPI create_media_type(IMFMediaType** type) {
    CORVANTINE_MFPLAT_ENTER("MFCreateMediaType");
    if (type == nullptr) return E_POINTER;
    *type = new MediaType;
    return S_OK;
}

HRESULT WINAPI create_sample(IMFSample** sample) {
    CORVANTINE_MFPLAT_ENTER("MFCreateSample");
    if (sample == nullptr) return E_POINTER;
    *sample = new Sample;
    return S_OK;
}

// Shared by both buffer creators. The output is nulled first, so on failure the caller sees null.
// A buffer whose block could not be allocated is released and reported as E_OUTOFMEMORY.
HRESULT make_buffer(DWORD max_length, DWORD alignment, IMFMediaBuffer** buffer) {
    if (buffer == nullptr) return E_POINTER;
    *buffer = nullptr;
    auto* made = new MemoryBuffer(max_length, alignment);
    if (!made->allocated()) {
        made->Release();
        return E_OUTOFMEMORY;
    }
    *buffer = made;
    return S_OK;
}

HRESULT WINAPI create_memory_buffer(DWORD max_length, IMFMediaBuffer** buffer) {
    CORVANTINE_MFPLAT_ENTER("MFCreateMemoryBuffer");
    // MF_16_BYTE_ALIGNMENT is a mask that gives 16-byte alignment.
    return make_buffer(max_length, MF_16_BYTE_ALIGNMENT, buffer);
}

HRESULT WINAPI create_aligned_memory_buffer(DWORD max_length, DWORD alignment, IMFMediaBuffer** buffer) {
    CORVANTINE_MFPLAT_ENTER("MFCreateAlignedMemoryBuffer");
    // The alignment is one less than a power of two.
    if ((alignment & (alignment + 1)) != 0) return E_INVALIDARG;
    return make_buffer(max_length, alignment, buffer);
}

HRESULT WINAPI create_attributes(IMFAttributes** attributes, UINT32 initial_size) {
    (void)initial_size;
    CORVANTINE_MFPLAT_ENTER("MFCreateAttributes");
    // initial_size is not used.
    if (attributes == nullptr) return E_POINTER;
    *attributes = new Attributes;
    return S_OK;
}

}  // namespace

int media_foundation_starts() { return starts.load(); }

std::vector<std::pair<std::string, FARPROC>> mfplat_exports() {
    // With these static_asserts, a signature that drifts from the SDK declaration fails to build.
    static_assert(std::is_same_v<decltype(&mf_startup), decltype(&::MFStartup)>);
    static_assert(std::is_same_v<decltype(&create_memory_buffer), decltype(&::MFCreateMemoryBuffer)>);
    std::vector<std::pair<std::string, FARPROC>> exports = {
        {"MFStartup", address_of(&mf_startup)},
        {"MFShutdown", address_of(&mf_shutdown)},
        {"MFCreateMediaType", address_of(&create_media_type)},
        {"MFCreateSample", address_of(&create_sample)},
        {"MFCreateMemoryBuffer", address_of(&create_memory_buffer)},
        {"MFCreateAlignedMemoryBuffer", address_of(&create_aligned_memory_buffer)},
        {"MFCreateAttributes", address_of(&create_attributes)},
    };
    // The video exports follow these seven in the same list.
    for (auto& video : video_mfplat_exports()) exports.push_back(std::move(video));
    return exports;
}

}  // namespace corvantine_platform
