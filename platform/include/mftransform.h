#pragma once
// IMFTransform, the Media Foundation transform, and its structures.

#include "mfobjects.h"

enum _MFT_INPUT_STREAM_INFO_FLAGS {
    MFT_INPUT_STREAM_WHOLE_SAMPLES = 0x1,
    MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2,
    MFT_INPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4,
    MFT_INPUT_STREAM_HOLDS_BUFFERS = 0x8,
    MFT_INPUT_STREAM_DOES_NOT_ADDREF = 0x100,
    MFT_INPUT_STREAM_REMOVABLE = 0x200,
    MFT_INPUT_STREAM_OPTIONAL = 0x400,
    MFT_INPUT_STREAM_PROCESSES_IN_PLACE = 0x800,
};

enum _MFT_OUTPUT_STREAM_INFO_FLAGS {
    MFT_OUTPUT_STREAM_WHOLE_SAMPLES = 0x1,
    MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2,
    MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4,
    MFT_OUTPUT_STREAM_DISCARDABLE = 0x8,
    MFT_OUTPUT_STREAM_OPTIONAL = 0x10,
    MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100,
    MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES = 0x200,
    MFT_OUTPUT_STREAM_LAZY_READ = 0x400,
    MFT_OUTPUT_STREAM_REMOVABLE = 0x800,
};

enum _MFT_SET_TYPE_FLAGS { MFT_SET_TYPE_TEST_ONLY = 0x1 };
enum _MFT_INPUT_STATUS_FLAGS { MFT_INPUT_STATUS_ACCEPT_DATA = 0x1 };
enum _MFT_OUTPUT_STATUS_FLAGS { MFT_OUTPUT_STATUS_SAMPLE_READY = 0x1 };

enum _MFT_OUTPUT_DATA_BUFFER_FLAGS {
    MFT_OUTPUT_DATA_BUFFER_INCOMPLETE = 0x1000000,
    MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE = 0x100,
    MFT_OUTPUT_DATA_BUFFER_STREAM_END = 0x200,
    MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE = 0x300,
};

enum _MFT_PROCESS_OUTPUT_FLAGS {
    MFT_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER = 0x1,
    MFT_PROCESS_OUTPUT_REGENERATE_LAST_OUTPUT = 0x2,
};
enum _MFT_PROCESS_OUTPUT_STATUS { MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS = 0x100 };

typedef enum _MFT_MESSAGE_TYPE {
    MFT_MESSAGE_COMMAND_FLUSH = 0,
    MFT_MESSAGE_COMMAND_DRAIN = 0x1,
    MFT_MESSAGE_SET_D3D_MANAGER = 0x2,
    MFT_MESSAGE_DROP_SAMPLES = 0x3,
    MFT_MESSAGE_COMMAND_TICK = 0x4,
    MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
    MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
    MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
    MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
    MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES = 0x10000004,
    MFT_MESSAGE_NOTIFY_REACQUIRE_RESOURCES = 0x10000005,
    MFT_MESSAGE_NOTIFY_EVENT = 0x10000006,
    MFT_MESSAGE_COMMAND_SET_OUTPUT_STREAM_STATE = 0x10000007,
    MFT_MESSAGE_COMMAND_FLUSH_OUTPUT_STREAM = 0x10000008,
    MFT_MESSAGE_COMMAND_MARKER = 0x20000000,
} MFT_MESSAGE_TYPE;

typedef struct _MFT_INPUT_STREAM_INFO {
    LONGLONG hnsMaxLatency;
    DWORD dwFlags;
    DWORD cbSize;
    DWORD cbMaxLookahead;
    DWORD cbAlignment;
} MFT_INPUT_STREAM_INFO;

typedef struct _MFT_OUTPUT_STREAM_INFO {
    DWORD dwFlags;
    DWORD cbSize;
    DWORD cbAlignment;
} MFT_OUTPUT_STREAM_INFO;

typedef struct _MFT_OUTPUT_DATA_BUFFER {
    DWORD dwStreamID;
    IMFSample* pSample;
    DWORD dwStatus;
    IMFCollection* pEvents;
} MFT_OUTPUT_DATA_BUFFER;

struct IMFTransform : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* input_minimum, DWORD* input_maximum,
                                                      DWORD* output_minimum, DWORD* output_maximum) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* input_streams, DWORD* output_streams) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD input_ids_size, DWORD* input_ids, DWORD output_ids_size,
                                                   DWORD* output_ids) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD input_stream, MFT_INPUT_STREAM_INFO* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD output_stream, MFT_OUTPUT_STREAM_INFO* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** attributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD input_stream, IMFAttributes** attributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD output_stream, IMFAttributes** attributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD stream) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD streams, DWORD* stream_ids) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD input_stream, DWORD type_index,
                                                            IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD output_stream, DWORD type_index,
                                                             IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetInputType(DWORD input_stream, IMFMediaType* type, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOutputType(DWORD output_stream, IMFMediaType* type, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD input_stream, IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD output_stream, IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD input_stream, DWORD* flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG lower_bound, LONGLONG upper_bound) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD input_stream, IMFMediaEvent* event) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessInput(DWORD input_stream, IMFSample* sample, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD output_buffer_count,
                                                    MFT_OUTPUT_DATA_BUFFER* output_samples, DWORD* status) = 0;
};
CORVANTINE_UUID(IMFTransform, 0xbf94c121, 0x5b05, 0x4e6f, 0x80, 0x00, 0xba, 0x59, 0x89, 0x61, 0x41, 0x4d);
inline constexpr GUID IID_IMFTransform = corvantine_platform::uuid_of<IMFTransform>::value;
