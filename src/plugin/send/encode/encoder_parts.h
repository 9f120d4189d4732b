#pragma once
// What one open hardware HEVC encoder is made of: the encoder's own device and
// video processor, OBS's textures opened on it, the transform, the feed shared
// with the "corvantine-encode" thread and the NV12 slots shared with the
// sample-release callbacks.

#include <windows.h>

#include <codecapi.h>
#include <d3d10.h>
#include <d3d11.h>
#include <d3d11_1.h>
#include <dxgi.h>
#include <evr.h>
#include <strmif.h>  // ICodecAPI
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/com_ref.h"
#include "common/ring_queue.h"
#include "common/result.h"
#include "plugin/media_loader/mf_plat.h"
#include "plugin/send/encode/hevc_encoder.h"
#include "plugin/send/timeline/sender_link.h"

namespace corvantine::send {

inline constexpr UINT kEncodeWidth = 1920;
inline constexpr UINT kEncodeHeight = 1080;
inline constexpr std::size_t kNv12Count = 4;
// Pictures pending with no output for longer than this: the encoder is stuck.
inline constexpr std::chrono::milliseconds kStallLimit{3000};

// The entry points that mingw-w64's headers do not declare.
using MFTEnum2Function = HRESULT(WINAPI*)(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                                                  const MFT_REGISTER_TYPE_INFO* output, IMFAttributes* attributes,
                                                  IMFActivate*** activates, UINT32* count);
using MFCreateAttributesFunction = HRESULT(WINAPI*)(IMFAttributes** attributes, UINT32 size);
using MFCreateTrackedSampleFunction = HRESULT(WINAPI*)(IMFTrackedSample** sample);
using MFCreateDXGISurfaceBufferFunction = HRESULT(WINAPI*)(REFIID riid, IUnknown* surface, UINT subresource,
                                                                   BOOL bottom_up, IMFMediaBuffer** buffer);
using MFCreateDXGIDeviceManagerFunction = HRESULT(WINAPI*)(UINT* reset_token,
                                                                   IMFDXGIDeviceManager** manager);

// One busy flag per NV12 texture: set while a sample over it is inside Media
// Foundation, cleared when Media Foundation gives the sample back.
struct Nv12Slots {
    std::array<std::atomic<bool>, kNv12Count> busy{};
};

struct WaitingSample {
    ComRef<IMFSample> sample;
    bool key = false;
};

// Shared between the worker and "corvantine-encode".
struct FeedState {
    using Clock = std::chrono::steady_clock;

    ComRef<IMFTransform> transform;
    ComRef<ICodecAPI> codec_api;

    std::mutex lock;  // guards the fields up to `closing`
    // At most one sample per NV12 texture waits, so its storage stays as it grew.
    RingQueue<WaitingSample> waiting;
    std::optional<std::string> error;  // the first failure, kept
    std::uint64_t pending = 0;         // submitted pictures whose output has not come back
    std::uint32_t credits = 0;         // input requests not yet answered
    Clock::time_point last_output;     // of the last output, of opening, or of the end of an idle spell
    bool closing = false;
    // Signalled when output arrives, an error is stored or draining completes.
    std::condition_variable changed;

    std::mutex link_lock;  // guards `link`; taken after `lock`, never before it
    std::shared_ptr<SenderLink> link;
};

// Whether pictures are pending and nothing came out for longer than the limit.
bool encoder_stalled(std::uint64_t pending, FeedState::Clock::time_point last_output, FeedState::Clock::time_point now);

// Keeps the first error, sets the link's failure flag and wakes the waiters;
// later errors only wake them. The second form is for a caller holding `lock`.
void record_encoder_error(FeedState& feed, const std::string& text);
void record_encoder_error_locked(FeedState& feed, std::unique_lock<std::mutex>& held, const std::string& text);

// With `lock` held: a key picture forces an IDR first; on a failure the
// picture stops counting as pending and the error is recorded.
Result<void, std::string> feed_encoder(FeedState& feed, std::unique_lock<std::mutex>& held, IMFSample* sample,
                                       bool key);

// Gives the sample to the encoder now when it asked for input, else queues it.
Result<void, std::string> submit_sample(FeedState& feed, ComRef<IMFSample> sample, bool key);

// Answers the transform's events until it shuts down or the encoder closes.
void run_encoder_events(FeedState& feed, IMFMediaEventGenerator* events);

// The body of "corvantine-encode": COM and Media Foundation for the thread, then the events.
void encoder_thread_main(std::shared_ptr<FeedState> feed, ComRef<IMFMediaEventGenerator> events);

struct HardwareEncoderFound {
    ComRef<IMFActivate> activate;
    bool intel = false;  // the vendor attribute reads exactly "VEN_8086"
};

// The first hardware HEVC encoder of the adapter with this LUID.
Result<HardwareEncoderFound, std::string> find_hardware_hevc_encoder(const plugin::MfPlat& plat, LUID luid);

// A 1920x1080 progressive BT.709 limited-range video type of the subtype.
Result<ComRef<IMFMediaType>, std::string> make_video_type(const plugin::MfPlat& plat, REFGUID subtype,
                                                          std::uint16_t fps);

struct EncoderParts {
    std::shared_ptr<SenderLink> link;  // the worker's own reference
    std::array<ComRef<ID3D11Texture2D>, 3> obs_textures;
    std::array<ComRef<IDXGIKeyedMutex>, 3> obs_mutexes;
    std::array<ComRef<ID3D11Texture2D>, kNv12Count> nv12;
    std::array<ComRef<ID3D11VideoProcessorOutputView>, kNv12Count> nv12_views;
    ComRef<ID3D11Device> device;
    ComRef<ID3D11DeviceContext> context;
    // The device's lock: the encoder uses the immediate context on its own
    // threads, so the worker holds it around its own uses of the context.
    ComRef<ID3D10Multithread> multithread;
    ComRef<ID3D11VideoContext1> video_context;
    ComRef<ID3D11VideoProcessorEnumerator> processor_enum;
    ComRef<ID3D11VideoProcessor> processor;
    ComRef<ID3D11Texture2D> input_texture;
    ComRef<ID3D11VideoProcessorInputView> input_view;
    std::optional<plugin::MfPlat> media_foundation;  // COM entered and Media Foundation started
    MFCreateTrackedSampleFunction create_tracked_sample = nullptr;
    MFCreateDXGISurfaceBufferFunction create_surface_buffer = nullptr;
    ComRef<IMFActivate> activate;
    ComRef<IMFTransform> transform;
    ComRef<ICodecAPI> codec_api;
    ComRef<IMFMediaEventGenerator> events;
    ComRef<IMFDXGIDeviceManager> device_manager;
    std::shared_ptr<FeedState> feed;
    std::shared_ptr<Nv12Slots> slot_flags = std::make_shared<Nv12Slots>();
    // One release callback per NV12 texture, made on its first picture and
    // given to every later sample over that texture.
    std::array<ComRef<IMFAsyncCallback>, kNv12Count> release_callbacks;
    std::optional<std::thread> thread;
    std::shared_ptr<std::atomic<bool>> thread_done = std::make_shared<std::atomic<bool>>(false);
    std::uint32_t bitrate = 0;
    std::uint16_t fps = 0;

    ~EncoderParts();
};

// Waits for the encoder to empty, stops its thread (at most about a second)
// and releases everything.
void close_hevc_encoder(EncoderParts& parts);

}  // namespace corvantine::send
