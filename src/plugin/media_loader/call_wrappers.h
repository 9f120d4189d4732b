#pragma once
// Thin wrappers over the Media Foundation methods the users call, so that each
// failure comes back as a Windows error for the caller to word.

#include <windows.h>

#include <evr.h>
#include <mfidl.h>
#include <mftransform.h>

#include "common/result.h"
#include "common/com_ref.h"
#include "plugin/media_loader/windows_error.h"

namespace corvantine::plugin {

// IMFActivate::ActivateObject for IMFTransform; a success without an object is an error.
Result<ComRef<IMFTransform>, WindowsError> activate_transform(IMFActivate* activate);

Result<void, WindowsError> reset_device_manager(IMFDXGIDeviceManager* manager, IUnknown* device, UINT reset_token);

// IMFTransform::ProcessInput on stream 0 with flags 0.
Result<void, WindowsError> process_input(IMFTransform* transform, IMFSample* sample);

// IMFTrackedSample::SetAllocator; state may be absent.
Result<void, WindowsError> set_sample_allocator(IMFTrackedSample* sample, IMFAsyncCallback* allocator,
                                                IUnknown* state);

// FreeLibrary; a failure carries the thread's last error.
Result<void, WindowsError> free_library(HMODULE module);

// IUnknown::Release of an optional interface.
void release_com(IUnknown* unknown);

}  // namespace corvantine::plugin
