// The DXGI device manager: one Direct3D 11 device shared between the caller and
// the transforms it is given to, through handles that a new device makes stale
// and a lock that one handle holds at a time.

#include <d3d11.h>
#include <mfapi.h>
#include <mferror.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "calls.h"
#include "com/classes.h"
#include "com/com_object.h"

namespace corvantine_platform {

namespace {

// Shares one ID3D11Device through numbered handles, with all state guarded by lock_. Each handle
// records the device generation it was opened under. ResetDevice raises the generation, so handles
// opened earlier answer MF_E_DXGI_NEW_VIDEO_DEVICE until they are closed and reopened. At most one
// handle holds the device lock at a time, and that handle is stored in locked_by_.
class DxgiDeviceManager final : public ComObject<IMFDXGIDeviceManager, IMFDXGIDeviceManager> {
public:
    explicit DxgiDeviceManager(UINT token) : ComObject("IMFDXGIDeviceManager"), token_(token) {}

    HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE device) override {
        CORVANTINE_ENTER("IMFDXGIDeviceManager::CloseDeviceHandle");
        std::lock_guard<std::mutex> hold(lock_);
        // Closing the handle that holds the lock also frees the lock. It wakes blocked LockDevice
        // calls so they do not wait forever on a handle that is gone.
        if (handles_.erase(key(device)) == 0) return E_HANDLE;
        if (locked_by_ == key(device)) {
            locked_by_ = 0;
            unlocked_.notify_all();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE device, REFIID riid, void** service) override {
        CORVANTINE_ENTER("IMFDXGIDeviceManager::GetVideoService");
        if (service == nullptr) return E_POINTER;
        *service = nullptr;
        std::lock_guard<std::mutex> hold(lock_);
        if (const HRESULT hr = check(device); FAILED(hr)) return hr;
        LayerScope inside;
        return device_->QueryInterface(riid, service);
    }
    HRESULT STDMETHODCALLTYPE LockDevice(HANDLE device, REFIID riid, void** unknown_device, BOOL block) override {
        CORVANTINE_ENTER("IMFDXGIDeviceManager::LockDevice");
        if (unknown_device == nullptr) return E_POINTER;
        *unknown_device = nullptr;
        std::unique_lock<std::mutex> hold(lock_);
        if (const HRESULT hr = check(device); FAILED(hr)) return hr;
        // A handle that already holds the lock gets it again at once. The lock is not counted, so
        // a single UnlockDevice frees it however many times it was taken.
        if (locked_by_ != 0 && locked_by_ != key(device)) {
            if (!block) return MF_E_DXGI_VIDEO_DEVICE_LOCKED;
            // Waits only until no handle holds the lock. If several waiters wake, the first to run
            // takes it and the others go back to waiting.
            unlocked_.wait(hold, [&] { return locked_by_ == 0; });
            // While this call waited, the handle may have been closed or the device reset, so the
            // handle is checked again before the lock is taken.
            if (const HRESULT hr = check(device); FAILED(hr)) return hr;
        }
        LayerScope inside;
        // locked_by_ is set only after the interface is obtained, so a failed QueryInterface
        // leaves the device unlocked.
        if (const HRESULT hr = device_->QueryInterface(riid, unknown_device); FAILED(hr)) return hr;
        locked_by_ = key(device);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE* device) override {
        CORVANTINE_ENTER("IMFDXGIDeviceManager::OpenDeviceHandle");
        if (device == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> hold(lock_);
        // No handle can be opened before the first ResetDevice gives the manager a device.
        if (!device_) return MF_E_DXGI_DEVICE_NOT_INITIALIZED;
        // Handles count up from 1, so 0 is never a handle and locked_by_ can use 0 to mean
        // unlocked.
        const std::uintptr_t made = ++last_handle_;
        handles_[made] = generation_;
        *device = reinterpret_cast<HANDLE>(made);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ResetDevice(IUnknown* device, UINT reset_token) override {
        CORVANTINE_ENTER("IMFDXGIDeviceManager::ResetDevice");
        // Only the token that create_dxgi_device_manager returned alongside this manager is
        // accepted.
        if (device == nullptr || reset_token != token_) return E_INVALIDARG;
        Ref<ID3D11Device> d3d;
        {
            LayerScope inside;
            // The device is queried before lock_ is taken. Only the swap of device and generation
            // happens under the lock.
            if (FAILED(device->QueryInterface(IID_PPV_ARGS(d3d.put())))) return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> hold(lock_);
        device_ = std::move(d3d);
        // Example: a handle opened at generation 0 fails check with MF_E_DXGI_NEW_VIDEO_DEVICE
        // after one reset, because generation is now 1.
        ++generation_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TestDevice(HANDLE device) override {
        CORVANTINE_ENTER("IMFDXGIDeviceManager::TestDevice");
        std::lock_guard<std::mutex> hold(lock_);
        return check(device);
    }
    HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE device, BOOL) override {
        CORVANTINE_ENTER("IMFDXGIDeviceManager::UnlockDevice");
        std::lock_guard<std::mutex> hold(lock_);
        if (handles_.count(key(device)) == 0) return E_HANDLE;
        // Only the handle that holds the lock can release it; any other open handle gets
        // E_INVALIDARG.
        if (locked_by_ != key(device)) return E_INVALIDARG;
        locked_by_ = 0;
        unlocked_.notify_all();
        return S_OK;
    }

private:
    static std::uintptr_t key(HANDLE device) { return reinterpret_cast<std::uintptr_t>(device); }
    // Needs lock_ held. An unknown handle gives E_HANDLE, and a handle from an earlier generation
    // gives MF_E_DXGI_NEW_VIDEO_DEVICE.
    HRESULT check(HANDLE device) const {
        const auto found = handles_.find(key(device));
        if (found == handles_.end()) return E_HANDLE;
        if (found->second != generation_) return MF_E_DXGI_NEW_VIDEO_DEVICE;
        return S_OK;
    }

    const UINT token_;
    std::mutex lock_;
    std::condition_variable unlocked_;
    Ref<ID3D11Device> device_;
    unsigned generation_ = 0;
    std::uintptr_t last_handle_ = 0;
    std::map<std::uintptr_t, unsigned> handles_;  // handle -> device generation it was opened on
    std::uintptr_t locked_by_ = 0;
};

std::mutex token_lock;
// The process-wide counter from which each new manager takes the next reset token, under
// token_lock.
UINT next_token = 0x5eed;

}  // namespace

HRESULT create_dxgi_device_manager(UINT* reset_token, IMFDXGIDeviceManager** manager) {
    if (reset_token == nullptr || manager == nullptr) return E_POINTER;
    UINT token;
    {
        std::lock_guard<std::mutex> hold(token_lock);
        token = next_token++;
    }
    *reset_token = token;
    *manager = new DxgiDeviceManager(token);
    return S_OK;
}

}  // namespace corvantine_platform
