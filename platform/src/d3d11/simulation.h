#pragma once
// Shared pieces of the simulated DXGI and Direct3D 11 objects.

#include <d3d10.h>
#include <d3d11.h>
#include <d3d11_1.h>
#include <d3d11_4.h>

#include <corvantine_platform/video_device.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "video_memory.h"

namespace corvantine_platform {
// A copy of the machine's adapter list as it is now.
std::vector<SimulatedAdapter> current_adapters();
}  // namespace corvantine_platform

namespace corvantine_platform::d3d11 {

// The failure injected for this call, or S_OK; counts the call. With `lost`,
// a device loss set for this call is taken: *lost becomes true.
HRESULT injected(const char* call, bool* lost = nullptr);

// A call no real driver would survive (wrong order, foreign objects, wrong
// thread): the process stops with the reason.
[[noreturn]] void misuse(const std::string& reason);

// Whether decoded pictures are recorded; record_decoded drops them otherwise.
bool recording_decoded();
// The picture's place in the record (with the record's generation), kept for
// the error its decode may still give.
struct RecordPlace {
    std::size_t index = 0;
    std::uint64_t generation = 0;
};
RecordPlace record_decoded(SubmittedPicture picture);
void set_decode_error(std::size_t index, std::uint64_t generation, std::string error);
// The test's change of the picture parameters, when it set one.
void apply_tamper(DXVA_PicParams_HEVC& params);
// Whether this DecoderBeginFrame meets a GPU still busy (pend_begin_frames).
bool begin_frame_pending();
// Holds or lets go every engine's next decode (hold_card_decodes).
void hold_decodes(bool held);

// The simulated adapter behind a DXGI adapter of this layer, or null.
std::shared_ptr<const SimulatedAdapter> simulated_adapter(IDXGIAdapter* adapter);

// A DXGI adapter object of this layer for the simulated adapter.
IDXGIAdapter1* make_adapter(std::shared_ptr<const SimulatedAdapter> adapter);

// Counts the object among the live ones for its whole life, and keeps its
// reference count, which any thread may change.
class Counted {
public:
    Counted();
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    virtual ~Counted();

protected:
    ULONG add_ref() { return ++references_; }
    ULONG release();

private:
    std::atomic<ULONG> references_{1};
};

// QueryInterface, AddRef and Release for a class with one interface chain.
#define CORVANTINE_COM_METHODS(...)                                                       \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {      \
        if (object == nullptr) return E_POINTER;                                           \
        if (::corvantine_platform::d3d11::interface_matches<__VA_ARGS__>(riid)) {          \
            *object = static_cast<void*>(this);                                            \
            add_ref();                                                                      \
            return S_OK;                                                                    \
        }                                                                                   \
        *object = nullptr;                                                                  \
        return E_NOINTERFACE;                                                               \
    }                                                                                       \
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }                        \
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

template <class... Interfaces>
bool interface_matches(REFIID riid) {
    return ((riid == ::corvantine_platform::uuid_of<Interfaces>::value) || ...);
}

class Device;

// A device child keeps its device alive, as Direct3D's children do.
class DeviceChild : public Counted {
public:
    explicit DeviceChild(Device* device);
    ~DeviceChild() override;
    Device* device() const { return device_; }
    void check_thread(const char* call) const;

protected:
    // The device, with a new reference for GetDevice.
    ID3D11Device* device_or_self() const;

private:
    Device* device_;
};

std::uint32_t bytes_per_pixel(DXGI_FORMAT format);

// The memory of a texture, which every texture opened from its shared handle
// shares, with the texture's keyed mutex.
struct TextureMemory {
    TextureMemory(const D3D11_TEXTURE2D_DESC& desc, UINT row_pitch, LUID luid);
    ~TextureMemory();
    TextureMemory(const TextureMemory&) = delete;
    TextureMemory& operator=(const TextureMemory&) = delete;

    const D3D11_TEXTURE2D_DESC desc;
    const UINT row_pitch;
    const LUID luid;  // the adapter it lives on
    std::vector<VideoMemory> slices;
    // Decodes submitted into each slice that the card has not finished.
    std::vector<unsigned> decodes_pending;
    // What the card last decoded into each slice: the picture's number (0 for
    // none, or for a picture it refused) and its POC.
    struct Held {
        std::uint64_t picture = 0;
        INT poc = 0;
    };
    std::vector<Held> held;
    std::mutex held_lock;
    UINT handle = 0;  // 0: not shared

    // The keyed mutex: free with `key`, or held by one texture object.
    std::mutex lock;
    std::condition_variable released;
    const void* holder = nullptr;
    UINT64 key = 0;
    bool abandoned = false;
};

// Waits until no submitted decode still writes into the slice.
void wait_for_decodes(TextureMemory& memory, UINT slice);
// Waits until the card's engines are idle.
void wait_for_all_decodes();

// New memory; shared memory gets a handle.
std::shared_ptr<TextureMemory> make_texture_memory(const D3D11_TEXTURE2D_DESC& desc, UINT row_pitch, LUID luid);
// The memory a shared handle names, or null.
std::shared_ptr<TextureMemory> shared_memory(UINT handle);

class Texture final : public ID3D11Texture2D, public IDXGIResource, public IDXGIKeyedMutex, public DeviceChild {
public:
    Texture(Device* device, std::shared_ptr<TextureMemory> memory);
    ~Texture() override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* desc) override;
    HRESULT STDMETHODCALLTYPE GetSharedHandle(HANDLE* handle) override;
    HRESULT STDMETHODCALLTYPE AcquireSync(UINT64 key, DWORD milliseconds) override;
    HRESULT STDMETHODCALLTYPE ReleaseSync(UINT64 key) override;

    const D3D11_TEXTURE2D_DESC& desc() const { return memory_->desc; }
    UINT row_pitch() const { return memory_->row_pitch; }
    // Rows of the subresource's memory: the height, plus half of it for NV12's UV plane.
    UINT memory_rows() const;
    // The slice's memory, once the card has written every picture submitted into it.
    VideoMemory& slice(UINT index);
    const std::shared_ptr<TextureMemory>& memory() const { return memory_; }
    bool keyed() const { return (memory_->desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0; }
    // Whether this texture object holds the keyed mutex (true when it has none).
    bool may_touch();

    struct SliceState {
        bool mapped = false;
        bool decoding = false;
    };
    SliceState& state(UINT index) { return states_[index]; }

private:
    std::shared_ptr<TextureMemory> memory_;
    std::vector<SliceState> states_;
};

// Writes rows into subresource 0 of a texture of this layer, as drawing into it does.
void write_texture_rows(ID3D11Texture2D* texture, const std::uint8_t* rows, std::size_t pitch, UINT height);

Texture* as_texture(ID3D11Resource* resource, Device* device, const char* call);

class OutputView final : public ID3D11VideoDecoderOutputView, public DeviceChild {
public:
    OutputView(Device* device, Texture* texture, const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC& desc);
    ~OutputView() override;
    CORVANTINE_COM_METHODS(IUnknown, ID3D11DeviceChild, ID3D11View, ID3D11VideoDecoderOutputView)
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override;
    void STDMETHODCALLTYPE GetResource(ID3D11Resource** resource) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc) override;

    Texture* texture() const { return texture_; }
    const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC& desc() const { return desc_; }

private:
    Texture* texture_;
    D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC desc_;
};

class OutputView;
class DecodeEngine;
class HevcEngine;

struct DecoderBuffer {
    std::vector<std::uint8_t> bytes;
    bool held = false;
    bool obtained = false;  // handed out in this frame
};

// The frame between DecoderBeginFrame and DecoderEndFrame.
struct DecoderFrame {
    OutputView* view = nullptr;  // holds a reference while the frame is open
    std::array<DecoderBuffer, 9> buffers;
    std::optional<SubmittedPicture> picture;
    DXVA_PicParams_HEVC params{};
    std::optional<DXVA_Qmatrix_HEVC> matrices;
    std::vector<std::uint8_t> units;  // the slice NAL units, back to back
    std::vector<std::size_t> unit_sizes;
};

class VideoDecoder final : public ID3D11VideoDecoder, public DeviceChild {
public:
    VideoDecoder(Device* device, const D3D11_VIDEO_DECODER_DESC& desc, const D3D11_VIDEO_DECODER_CONFIG& config,
                 std::unique_ptr<HevcEngine> engine);
    ~VideoDecoder() override;
    CORVANTINE_COM_METHODS(IUnknown, ID3D11DeviceChild, ID3D11VideoDecoder)
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override;
    HRESULT STDMETHODCALLTYPE GetCreationParameters(D3D11_VIDEO_DECODER_DESC* desc,
                                                    D3D11_VIDEO_DECODER_CONFIG* config) override;

    const D3D11_VIDEO_DECODER_DESC& desc() const { return desc_; }
    const D3D11_VIDEO_DECODER_CONFIG& config() const { return config_; }
    DecodeEngine& engine() { return *engine_; }

    std::optional<DecoderFrame>& frame() { return frame_; }

    // The memory of the decoder's buffers, lent to each frame and kept between
    // frames as a driver keeps its own.
    std::array<std::vector<std::uint8_t>, 9> buffer_memory;

private:
    D3D11_VIDEO_DECODER_DESC desc_;
    D3D11_VIDEO_DECODER_CONFIG config_;
    std::unique_ptr<DecodeEngine> engine_;
    std::optional<DecoderFrame> frame_;
};

// The immediate context, with the video context interface on the same object.
class Context final : public ID3D11DeviceContext, public ID3D11VideoContext1, public DeviceChild {
public:
    explicit Context(Device* device);
    ~Context() override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override;

    HRESULT STDMETHODCALLTYPE Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP map_type, UINT map_flags,
                                  D3D11_MAPPED_SUBRESOURCE* mapped) override;
    void STDMETHODCALLTYPE Unmap(ID3D11Resource* resource, UINT subresource) override;
    void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource* destination, UINT destination_subresource, UINT x,
                                                 UINT y, UINT z, ID3D11Resource* source, UINT source_subresource,
                                                 const D3D11_BOX* source_box) override;
    void STDMETHODCALLTYPE CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override;

    HRESULT STDMETHODCALLTYPE GetDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type,
                                               UINT* size, void** buffer) override;
    HRESULT STDMETHODCALLTYPE ReleaseDecoderBuffer(ID3D11VideoDecoder* decoder,
                                                   D3D11_VIDEO_DECODER_BUFFER_TYPE type) override;
    HRESULT STDMETHODCALLTYPE DecoderBeginFrame(ID3D11VideoDecoder* decoder, ID3D11VideoDecoderOutputView* view,
                                                UINT key_size, const void* key) override;
    HRESULT STDMETHODCALLTYPE DecoderEndFrame(ID3D11VideoDecoder* decoder) override;
    HRESULT STDMETHODCALLTYPE SubmitDecoderBuffers(ID3D11VideoDecoder* decoder, UINT count,
                                                   const D3D11_VIDEO_DECODER_BUFFER_DESC* buffers) override;

    // Video processing (video_processor.cpp).
    void STDMETHODCALLTYPE VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* processor, BOOL enable,
                                                             const RECT* rect) override;
    void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* processor,
                                                             const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) override;
    void STDMETHODCALLTYPE VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* processor, UINT stream,
                                                              D3D11_VIDEO_FRAME_FORMAT format) override;
    void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* processor, UINT stream,
                                                             const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) override;
    void STDMETHODCALLTYPE VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                                             const RECT* rect) override;
    void STDMETHODCALLTYPE VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                                           const RECT* rect) override;
    void STDMETHODCALLTYPE VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* processor, UINT stream,
                                                                     BOOL enable) override;
    HRESULT STDMETHODCALLTYPE VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view,
                                                UINT output_frame, UINT stream_count,
                                                const D3D11_VIDEO_PROCESSOR_STREAM* streams) override;
    void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* processor,
                                                              DXGI_COLOR_SPACE_TYPE color_space) override;
    void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* processor, UINT stream,
                                                              DXGI_COLOR_SPACE_TYPE color_space) override;

private:
    VideoDecoder* as_decoder(ID3D11VideoDecoder* decoder, const char* call);
};

class Device final : public ID3D11Device,
                     public ID3D11VideoDevice,
                     public IDXGIDevice,
                     public ID3D11Multithread,
                     public Counted {
public:
    explicit Device(std::shared_ptr<const SimulatedAdapter> adapter);
    ~Device() override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                              const D3D11_SUBRESOURCE_DATA* initial_data,
                                              ID3D11Texture2D** texture) override;
    void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** context) override;
    HRESULT STDMETHODCALLTYPE OpenSharedResource(HANDLE resource, REFIID riid, void** opened) override;

    HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter** adapter) override;

    void STDMETHODCALLTYPE Enter() override {
        lock_.lock();
        if (enter_depth_++ == 0) entered_by_.store(std::this_thread::get_id());
    }
    void STDMETHODCALLTYPE Leave() override {
        if (enter_depth_ == 0 || entered_by_.load() != std::this_thread::get_id()) {
            misuse("ID3D10Multithread::Leave on a thread that did not Enter");
        }
        if (--enter_depth_ == 0) entered_by_.store(std::thread::id());
        lock_.unlock();
    }
    // An encoder transform uses the device's immediate context on threads of its
    // own from now on: the device must be multithread-protected, and every other
    // use of the context must hold Enter.
    void share_with_encoder() { shared_with_encoder_.store(true); }
    // Stops the process when the immediate context of a device an encoder shares
    // is used without multithread protection, or from outside the encoder
    // without the device's lock held by Enter.
    void check_context_use(const char* call) const;
    BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL protect) override {
        return protected_.exchange(protect != 0) ? TRUE : FALSE;
    }
    BOOL STDMETHODCALLTYPE GetMultithreadProtected() override { return protected_.load() ? TRUE : FALSE; }
    // The device's lock, taken when multithread protection is on.
    std::unique_lock<std::recursive_mutex> hold() {
        return protected_.load() ? std::unique_lock<std::recursive_mutex>(lock_)
                                 : std::unique_lock<std::recursive_mutex>();
    }

    HRESULT STDMETHODCALLTYPE CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC* desc,
                                                 const D3D11_VIDEO_DECODER_CONFIG* config,
                                                 ID3D11VideoDecoder** decoder) override;
    HRESULT STDMETHODCALLTYPE CreateVideoDecoderOutputView(ID3D11Resource* resource,
                                                           const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc,
                                                           ID3D11VideoDecoderOutputView** view) override;
    UINT STDMETHODCALLTYPE GetVideoDecoderProfileCount() override;
    HRESULT STDMETHODCALLTYPE GetVideoDecoderProfile(UINT index, GUID* profile) override;
    HRESULT STDMETHODCALLTYPE CheckVideoDecoderFormat(const GUID* profile, DXGI_FORMAT format,
                                                      BOOL* supported) override;
    HRESULT STDMETHODCALLTYPE GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC* desc,
                                                         UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC* desc, UINT index,
                                                    D3D11_VIDEO_DECODER_CONFIG* config) override;
    // Video processing (video_processor.cpp).
    HRESULT STDMETHODCALLTYPE CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                                             ID3D11VideoProcessorEnumerator** enumerator) override;
    HRESULT STDMETHODCALLTYPE CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator,
                                                   UINT rate_conversion_index,
                                                   ID3D11VideoProcessor** processor) override;
    HRESULT STDMETHODCALLTYPE CreateVideoProcessorInputView(ID3D11Resource* resource,
                                                            ID3D11VideoProcessorEnumerator* enumerator,
                                                            const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                                            ID3D11VideoProcessorInputView** view) override;
    HRESULT STDMETHODCALLTYPE CreateVideoProcessorOutputView(ID3D11Resource* resource,
                                                             ID3D11VideoProcessorEnumerator* enumerator,
                                                             const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                                             ID3D11VideoProcessorOutputView** view) override;

    const SimulatedAdapter& adapter() const { return *adapter_; }
    void check_thread(const char* call) const;
    // What a call on the device or its children meets: DXGI_ERROR_DEVICE_REMOVED
    // once the device is lost, else the injected failure or S_OK.
    HRESULT gate(const char* call);
    bool removed() const { return removed_.load(); }
    // The immediate context is one object for the device's life; it holds the
    // device while the caller holds it.
    Context* context_or_null() const { return context_; }
    void forget_context() { context_ = nullptr; }
    void add_child_reference() { add_ref(); }
    void release_child_reference() { release(); }

private:
    bool supports_profile(const GUID& profile) const;
    bool decodes(const D3D11_VIDEO_DECODER_DESC& desc) const;

    std::shared_ptr<const SimulatedAdapter> adapter_;
    std::thread::id owner_;
    Context* context_ = nullptr;
    std::atomic<bool> removed_{false};
    std::atomic<bool> protected_{false};
    std::recursive_mutex lock_;
    std::atomic<std::thread::id> entered_by_{};
    int enter_depth_ = 0;  // changed only by the thread holding lock_
    std::atomic<bool> shared_with_encoder_{false};
};

// Marks the calling thread's work as the encoder transform's own, for
// Device::check_context_use.
class InsideEncoder {
public:
    InsideEncoder();
    ~InsideEncoder();
    InsideEncoder(const InsideEncoder&) = delete;
    InsideEncoder& operator=(const InsideEncoder&) = delete;
    static bool here();
};

}  // namespace corvantine_platform::d3d11
