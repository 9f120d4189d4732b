#pragma once
// The Media Foundation object interfaces: attribute stores, media types,
// buffers, samples, activation objects, events and asynchronous callbacks.

#include "propidl.h"
#include "unknwn.h"
#include "windows.h"

typedef enum _MF_ATTRIBUTE_TYPE {
    MF_ATTRIBUTE_UINT32 = VT_UI4,
    MF_ATTRIBUTE_UINT64 = VT_UI8,
    MF_ATTRIBUTE_DOUBLE = VT_R8,
    MF_ATTRIBUTE_GUID = VT_CLSID,
    MF_ATTRIBUTE_STRING = VT_LPWSTR,
    MF_ATTRIBUTE_BLOB = VT_VECTOR | VT_UI1,
    MF_ATTRIBUTE_IUNKNOWN = VT_UNKNOWN,
} MF_ATTRIBUTE_TYPE;

typedef enum _MF_ATTRIBUTES_MATCH_TYPE {
    MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0,
    MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,
    MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2,
    MF_ATTRIBUTES_MATCH_INTERSECTION = 3,
    MF_ATTRIBUTES_MATCH_SMALLER = 4,
} MF_ATTRIBUTES_MATCH_TYPE;

struct IMFAttributes : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetItem(REFGUID key, PROPVARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match_type,
                                              BOOL* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID key, UINT32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID key, UINT64* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDouble(REFGUID key, double* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGUID(REFGUID key, GUID* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID key, UINT32* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetString(REFGUID key, LPWSTR value, UINT32 buffer_size, UINT32* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID key, UINT32* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBlob(REFGUID key, UINT8* buffer, UINT32 buffer_size, UINT32* blob_size) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID key, REFIID riid, LPVOID* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetItem(REFGUID key, REFPROPVARIANT value) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID key) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteAllItems() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID key, UINT32 value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID key, UINT64 value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDouble(REFGUID key, double value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID key, REFGUID value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetString(REFGUID key, LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID key, IUnknown* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockStore() = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockStore() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* destination) = 0;
};
CORVANTINE_UUID(IMFAttributes, 0x2cd2d921, 0xc447, 0x44a7, 0xa1, 0x3c, 0x4a, 0xda, 0xbf, 0xc2, 0x47, 0xe3);

struct IMFMediaBuffer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Lock(BYTE** buffer, DWORD* max_length, DWORD* current_length) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unlock() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* current_length) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD current_length) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* max_length) = 0;
};
CORVANTINE_UUID(IMFMediaBuffer, 0x045fa593, 0x8799, 0x42b8, 0xbc, 0x8d, 0x89, 0x68, 0xc6, 0x45, 0x35, 0x07);

struct IMFSample : public IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE GetSampleFlags(DWORD* flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSampleFlags(DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSampleTime(LONGLONG* time) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSampleTime(LONGLONG time) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSampleDuration(LONGLONG* duration) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSampleDuration(LONGLONG duration) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBufferCount(DWORD* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConvertToContiguousBuffer(IMFMediaBuffer** buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddBuffer(IMFMediaBuffer* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveBufferByIndex(DWORD index) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveAllBuffers() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTotalLength(DWORD* total_length) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyToBuffer(IMFMediaBuffer* buffer) = 0;
};
CORVANTINE_UUID(IMFSample, 0xc40a00f2, 0xb93a, 0x4d80, 0xae, 0x8c, 0x5a, 0x1c, 0x63, 0x4f, 0x58, 0xe4);

struct IMFMediaType : public IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE GetMajorType(GUID* major_type) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* compressed) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsEqual(IMFMediaType* type, DWORD* flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRepresentation(GUID representation, LPVOID* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeRepresentation(GUID representation, LPVOID value) = 0;
};
CORVANTINE_UUID(IMFMediaType, 0x44ae0fa8, 0xea31, 0x4109, 0x8d, 0x2e, 0x4c, 0xae, 0x49, 0x97, 0xc5, 0x55);

#define MF_MEDIATYPE_EQUAL_MAJOR_TYPES 0x00000001
#define MF_MEDIATYPE_EQUAL_FORMAT_TYPES 0x00000002
#define MF_MEDIATYPE_EQUAL_FORMAT_DATA 0x00000004
#define MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA 0x00000008

struct IMFActivate : public IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE ShutdownObject() = 0;
    virtual HRESULT STDMETHODCALLTYPE DetachObject() = 0;
};
CORVANTINE_UUID(IMFActivate, 0x7fee9e9a, 0x4a89, 0x47a6, 0x89, 0x9c, 0xb6, 0xa5, 0x3a, 0x70, 0xfb, 0x67);

struct IMFCollection : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetElementCount(DWORD* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetElement(DWORD index, IUnknown** element) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddElement(IUnknown* element) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveElement(DWORD index, IUnknown** element) = 0;
    virtual HRESULT STDMETHODCALLTYPE InsertElementAt(DWORD index, IUnknown* element) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveAllElements() = 0;
};
CORVANTINE_UUID(IMFCollection, 0x5bc8a76b, 0x869a, 0x46a3, 0x9b, 0x03, 0xfa, 0x21, 0x8a, 0x66, 0xae, 0xbe);

struct IMFAsyncResult : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetState(IUnknown** state) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStatus() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStatus(HRESULT status) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObject(IUnknown** object) = 0;
    virtual IUnknown* STDMETHODCALLTYPE GetStateNoAddRef() = 0;
};
CORVANTINE_UUID(IMFAsyncResult, 0xac6b7889, 0x0740, 0x4d51, 0x86, 0x19, 0x90, 0x59, 0x94, 0xa5, 0x5c, 0xc6);

struct IMFAsyncCallback : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetParameters(DWORD* flags, DWORD* queue) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* result) = 0;
};
CORVANTINE_UUID(IMFAsyncCallback, 0xa27003cf, 0x2354, 0x4f2a, 0x8d, 0x6a, 0xab, 0x7c, 0xff, 0x15, 0x43, 0x7e);

typedef DWORD MediaEventType;
enum {
    MEUnknown = 0,
    MEError = 1,
    METransformUnknown = 600,
    METransformNeedInput = 601,
    METransformHaveOutput = 602,
    METransformDrainComplete = 603,
    METransformMarker = 604,
    METransformInputStreamStateChanged = 605,
};

struct IMFMediaEvent : public IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE GetType(MediaEventType* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetExtendedType(GUID* extended_type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetValue(PROPVARIANT* value) = 0;
};
CORVANTINE_UUID(IMFMediaEvent, 0xdf598932, 0xf10c, 0x4e39, 0xbb, 0xa2, 0xc3, 0x08, 0xf1, 0x01, 0xda, 0xa3);

#define MF_EVENT_FLAG_NO_WAIT 0x00000001

struct IMFMediaEventGenerator : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                                                 const PROPVARIANT* value) = 0;
};
CORVANTINE_UUID(IMFMediaEventGenerator, 0x2cd0bd52, 0xbcd5, 0x4b89, 0xb6, 0x2c, 0xea, 0xdc, 0x0c, 0x03, 0x1e, 0x7d);

struct IMFDXGIDeviceManager : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE device) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE device, REFIID riid, void** service) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockDevice(HANDLE device, REFIID riid, void** unknown_device, BOOL block) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE* device) = 0;
    virtual HRESULT STDMETHODCALLTYPE ResetDevice(IUnknown* device, UINT reset_token) = 0;
    virtual HRESULT STDMETHODCALLTYPE TestDevice(HANDLE device) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE device, BOOL save_state) = 0;
};
CORVANTINE_UUID(IMFDXGIDeviceManager, 0xeb533d5d, 0x2db6, 0x40f8, 0x97, 0xa9, 0x49, 0x46, 0x92, 0x01, 0x4f, 0x07);

// A texture (or one of its subresources) behind a media buffer.
struct IMFDXGIBuffer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetResource(REFIID riid, LPVOID* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSubresourceIndex(UINT* index) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUnknown(REFIID guid, REFIID riid, LPVOID* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUnknown(REFIID guid, IUnknown* data) = 0;
};
CORVANTINE_UUID(IMFDXGIBuffer, 0xe7174cfa, 0x1c9e, 0x48b1, 0x88, 0x66, 0x62, 0x62, 0x26, 0xbf, 0xc2, 0x58);

typedef struct _MFT_REGISTER_TYPE_INFO {
    GUID guidMajorType;
    GUID guidSubtype;
} MFT_REGISTER_TYPE_INFO;

// Video format values of media types.
typedef enum _MFVideoInterlaceMode { MFVideoInterlace_Unknown = 0, MFVideoInterlace_Progressive = 2 } MFVideoInterlaceMode;
typedef enum _MFVideoPrimaries { MFVideoPrimaries_BT709 = 2, MFVideoPrimaries_BT470_2_SysBG = 4 } MFVideoPrimaries;
typedef enum _MFVideoTransferFunction { MFVideoTransFunc_709 = 5 } MFVideoTransferFunction;
typedef enum _MFVideoTransferMatrix {
    MFVideoTransferMatrix_BT709 = 1,
    MFVideoTransferMatrix_BT601 = 2,
} MFVideoTransferMatrix;
typedef enum _MFNominalRange { MFNominalRange_0_255 = 1, MFNominalRange_16_235 = 2 } MFNominalRange;

inline constexpr GUID IID_IMFAttributes = corvantine_platform::uuid_of<IMFAttributes>::value;
inline constexpr GUID IID_IMFMediaBuffer = corvantine_platform::uuid_of<IMFMediaBuffer>::value;
inline constexpr GUID IID_IMFSample = corvantine_platform::uuid_of<IMFSample>::value;
inline constexpr GUID IID_IMFMediaType = corvantine_platform::uuid_of<IMFMediaType>::value;
inline constexpr GUID IID_IMFActivate = corvantine_platform::uuid_of<IMFActivate>::value;
inline constexpr GUID IID_IMFAsyncCallback = corvantine_platform::uuid_of<IMFAsyncCallback>::value;
