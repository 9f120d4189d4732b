#include "plugin/media_loader/call_wrappers.h"

#include <mferror.h>

namespace corvantine::plugin {

namespace {

Result<void, WindowsError> checked(HRESULT hr) {
    if (FAILED(hr)) return fail(windows_error(hr));
    return Ok{};
}

}  // namespace

Result<ComRef<IMFTransform>, WindowsError> activate_transform(IMFActivate* activate) {
    IMFTransform* transform = nullptr;
    const HRESULT hr = activate->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(&transform));
    if (FAILED(hr)) return fail(windows_error(hr));
    if (transform == nullptr) return fail(windows_error(E_NOINTERFACE));
    return ComRef<IMFTransform>(transform);
}

Result<void, WindowsError> reset_device_manager(IMFDXGIDeviceManager* manager, IUnknown* device, UINT reset_token) {
    return checked(manager->ResetDevice(device, reset_token));
}

Result<void, WindowsError> process_input(IMFTransform* transform, IMFSample* sample) {
    return checked(transform->ProcessInput(0, sample, 0));
}

Result<void, WindowsError> set_sample_allocator(IMFTrackedSample* sample, IMFAsyncCallback* allocator,
                                                IUnknown* state) {
    return checked(sample->SetAllocator(allocator, state));
}

Result<void, WindowsError> free_library(HMODULE module) {
    if (!FreeLibrary(module)) return fail(last_windows_error());
    return Ok{};
}

void release_com(IUnknown* unknown) {
    if (unknown != nullptr) unknown->Release();
}

}  // namespace corvantine::plugin
