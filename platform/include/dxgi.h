#pragma once
// DXGI: the adapter factory and adapter descriptions, for Linux. Only what the
// system calls is declared; the calls behave as Microsoft documents them.

#include "unknwn.h"
#include "windows.h"

// The DXGI codes, which Windows keeps in winerror.h.
#define DXGI_ERROR_INVALID_CALL static_cast<HRESULT>(0x887A0001u)
#define DXGI_ERROR_NOT_FOUND static_cast<HRESULT>(0x887A0002u)
#define DXGI_ERROR_UNSUPPORTED static_cast<HRESULT>(0x887A0004u)
#define DXGI_ERROR_DEVICE_REMOVED static_cast<HRESULT>(0x887A0005u)
#define DXGI_ERROR_DEVICE_HUNG static_cast<HRESULT>(0x887A0006u)
#define DXGI_ERROR_DEVICE_RESET static_cast<HRESULT>(0x887A0007u)
#define DXGI_ERROR_WAS_STILL_DRAWING static_cast<HRESULT>(0x887A000Au)
#ifndef E_PENDING
#define E_PENDING static_cast<HRESULT>(0x8000000Au)
#endif

typedef enum DXGI_FORMAT {
    DXGI_FORMAT_UNKNOWN = 0,
    DXGI_FORMAT_R8G8B8A8_UNORM = 28,
    DXGI_FORMAT_R8_UNORM = 61,
    DXGI_FORMAT_R8G8_UNORM = 49,
    DXGI_FORMAT_B8G8R8A8_UNORM = 87,
    DXGI_FORMAT_NV12 = 103,
    DXGI_FORMAT_P010 = 104,
} DXGI_FORMAT;

typedef struct DXGI_SAMPLE_DESC {
    UINT Count;
    UINT Quality;
} DXGI_SAMPLE_DESC;

typedef enum DXGI_ADAPTER_FLAG {
    DXGI_ADAPTER_FLAG_NONE = 0,
    DXGI_ADAPTER_FLAG_REMOTE = 1,
    DXGI_ADAPTER_FLAG_SOFTWARE = 2,
} DXGI_ADAPTER_FLAG;

typedef struct DXGI_ADAPTER_DESC {
    WCHAR Description[128];
    UINT VendorId;
    UINT DeviceId;
    UINT SubSysId;
    UINT Revision;
    SIZE_T DedicatedVideoMemory;
    SIZE_T DedicatedSystemMemory;
    SIZE_T SharedSystemMemory;
    LUID AdapterLuid;
} DXGI_ADAPTER_DESC;

typedef struct DXGI_ADAPTER_DESC1 {
    WCHAR Description[128];
    UINT VendorId;
    UINT DeviceId;
    UINT SubSysId;
    UINT Revision;
    SIZE_T DedicatedVideoMemory;
    SIZE_T DedicatedSystemMemory;
    SIZE_T SharedSystemMemory;
    LUID AdapterLuid;
    UINT Flags;
} DXGI_ADAPTER_DESC1;

struct IDXGIObject : IUnknown {};
CORVANTINE_UUID(IDXGIObject, 0xaec22fb8, 0x76f3, 0x4639, 0x9b, 0xe0, 0x28, 0xeb, 0x43, 0xa6, 0x7a, 0x2e);

struct IDXGIAdapter : IDXGIObject {
    virtual HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
};
CORVANTINE_UUID(IDXGIAdapter, 0x2411e7e1, 0x12ac, 0x4ccf, 0xbd, 0x14, 0x97, 0x98, 0xe8, 0x53, 0x4d, 0xc0);

struct IDXGIAdapter1 : IDXGIAdapter {
    virtual HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};
CORVANTINE_UUID(IDXGIAdapter1, 0x29038f61, 0x3839, 0x4626, 0x91, 0xfd, 0x08, 0x68, 0x79, 0x01, 0x1a, 0x05);

struct IDXGIFactory : IDXGIObject {};
CORVANTINE_UUID(IDXGIFactory, 0x7b7166ec, 0x21c7, 0x44ae, 0xb2, 0x1a, 0xc9, 0xae, 0x32, 0x1a, 0xe3, 0x69);

struct IDXGIFactory1 : IDXGIFactory {
    virtual HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT adapter, IDXGIAdapter1** out) = 0;
};
CORVANTINE_UUID(IDXGIFactory1, 0x770aae78, 0xf26f, 0x4dba, 0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87);

// The DXGI side of a Direct3D 11 device: the adapter it was made on.
struct IDXGIDevice : IDXGIObject {
    virtual HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter** adapter) = 0;
};
CORVANTINE_UUID(IDXGIDevice, 0x54ec77fa, 0x1377, 0x44e6, 0x8c, 0x32, 0x88, 0xfd, 0x5f, 0x44, 0xc8, 0x4c);

struct IDXGIDeviceSubObject : IDXGIObject {};
CORVANTINE_UUID(IDXGIDeviceSubObject, 0x3d3e0379, 0xf9de, 0x4d58, 0xbb, 0x6c, 0x18, 0xd6, 0x29, 0x92, 0xf1, 0xa6);

// A resource's shared handle, which another device opens with OpenSharedResource.
struct IDXGIResource : IDXGIDeviceSubObject {
    virtual HRESULT STDMETHODCALLTYPE GetSharedHandle(HANDLE* handle) = 0;
};
CORVANTINE_UUID(IDXGIResource, 0x035f3ab4, 0x482e, 0x4e50, 0xb4, 0x1f, 0x8a, 0x7f, 0x8b, 0xd8, 0x96, 0x0b);

// The keyed mutex of a resource made with D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX.
// AcquireSync waits until the mutex is released with `key`: S_OK, WAIT_TIMEOUT
// when the time passes, WAIT_ABANDONED when the device was lost. ReleaseSync by
// a holder hands it on with `key`; one that does not hold it is refused.
struct IDXGIKeyedMutex : IDXGIDeviceSubObject {
    virtual HRESULT STDMETHODCALLTYPE AcquireSync(UINT64 key, DWORD milliseconds) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseSync(UINT64 key) = 0;
};
CORVANTINE_UUID(IDXGIKeyedMutex, 0x9d8e1289, 0xd7b3, 0x465f, 0x81, 0x26, 0x25, 0x0e, 0x34, 0x9a, 0xf8, 0x5d);

HRESULT WINAPI CreateDXGIFactory1(REFIID riid, void** factory);
