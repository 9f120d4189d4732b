/*
 * Stands in for the sending worker so tests can drive the send filter inside real libobs, and
 * gives tests helpers to add filters, remove them and look inside them.
 * `register_test_send_filter` builds the filter type around `test_send_worker`. Each worker then
 * loops on the shared `mode`: it sets `wanted`, publishes one `TextureExchange` and, in
 * TakePictures, drains the frame ring. For each drained frame it opens the shared texture on its
 * own D3D11 device under the keyed mutex. Pictures and start/end lines go into globals under one
 * mutex, which `taken_pictures`, `wait_for_pictures` and `worker_events` read.
 */
#include "send_filter_support.h"

#include <d3d11.h>
#include <dxgi.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <corvantine_platform/obs_graphics.h>
#include <corvantine_platform/video_device.h>

#include "common/com_ref.h"
#include "obs_host.h"
#include "plugin/send/filter/send_filter.h"

namespace corvantine::test {

namespace {

// Guards both `pictures` and `events`; `changed` is signalled after each picture is appended,
// which is what wakes `wait_for_pictures`.
std::mutex lock;
std::condition_variable changed;
std::vector<TakenPicture> pictures;
std::vector<std::string> events;
// Read by every running worker on each pass, so one `set_worker_mode` call from the test thread
// switches them all without taking `lock`.
std::atomic<WorkerMode> mode{WorkerMode::Idle};

// The encoder's side of the exchange: its own device, the shared texture opened
// on it, key 1 taken, the picture copied out, key 0 given back.
class PictureTaker {
public:
    // Opens the device lazily and retries on each call while opening keeps failing. Any failure
    // returns an empty vector, and the caller still records the picture with that empty `bgra`.
    std::vector<std::uint8_t> take(std::uint64_t luid, std::uint32_t handle) {
        if (!device_) open(luid);
        if (!device_) return {};
        ComRef<ID3D11Texture2D> shared;
        // The 32-bit handle from the exchange is widened through `uintptr_t` to a pointer-sized
        // `HANDLE`.
        if (FAILED(device_->OpenSharedResource(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)),
                                               __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(shared.put())))) {
            return {};
        }
        ComRef<IDXGIKeyedMutex> mutex = shared.query<IDXGIKeyedMutex>();
        // Compared with S_OK rather than tested with FAILED because a timed-out AcquireSync
        // returns a success code (WAIT_TIMEOUT), which must not count as holding key 1.
        if (!mutex || mutex->AcquireSync(1, 1000) != S_OK) return {};
        std::vector<std::uint8_t> bgra = read(shared.get());
        // Runs whether or not `read` succeeded, so key 0 always goes back to the writer once key 1
        // was taken.
        mutex->ReleaseSync(0);
        return bgra;
    }

private:
    // A device of its own on the adapter OBS draws on, as the encoder opens one.
    void open(std::uint64_t luid) {
        ComRef<IDXGIFactory1> factory;
        if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.put())))) return;
        ComRef<IDXGIAdapter1> adapter;
        for (UINT i = 0; factory->EnumAdapters1(i, adapter.put()) == S_OK; ++i) {
            DXGI_ADAPTER_DESC1 desc{};
            adapter->GetDesc1(&desc);
            // HighPart is cast through uint32_t first so a negative value is not sign-extended;
            // e.g. HighPart 1, LowPart 5 gives 0x0000000100000005.
            const std::uint64_t id = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(desc.AdapterLuid.HighPart)) << 32) |
                                     desc.AdapterLuid.LowPart;
            if (id != luid) continue;
            // The result is not checked: on failure `device_` stays null and `take` returns empty.
            // If no adapter's LUID matches, the loop ends and the device also stays null.
            D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                              0, D3D11_SDK_VERSION, device_.put(), nullptr, context_.put());
            return;
        }
    }

    // Copies the texture into a CPU-readable staging twin of the same size and format. MiscFlags
    // is cleared so the staging texture does not carry the shared and keyed-mutex flags.
    std::vector<std::uint8_t> read(ID3D11Texture2D* texture) {
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        desc.Usage = D3D11_USAGE_STAGING;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        desc.MiscFlags = 0;
        ComRef<ID3D11Texture2D> staging;
        if (FAILED(device_->CreateTexture2D(&desc, nullptr, staging.put()))) return {};
        context_->CopyResource(staging.get(), texture);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (FAILED(context_->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped))) return {};
        // The output is packed at 4 bytes per pixel; rows are copied one by one because RowPitch
        // may exceed Width*4 (1920 wide gives 7680 bytes per output row, whatever the pitch).
        std::vector<std::uint8_t> bgra(std::size_t{desc.Width} * desc.Height * 4);
        for (UINT row = 0; row < desc.Height; ++row) {
            std::memcpy(bgra.data() + std::size_t{row} * desc.Width * 4,
                        static_cast<const std::uint8_t*>(mapped.pData) + std::size_t{row} * mapped.RowPitch,
                        std::size_t{desc.Width} * 4);
        }
        context_->Unmap(staging.get(), 0);
        return bgra;
    }

    ComRef<ID3D11Device> device_;
    ComRef<ID3D11DeviceContext> context_;
};

void note_event(std::string line) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(std::move(line));
}

// The two trailing sizes are ignored. Once first wanted, the exchange is created and published
// once and kept for the worker's life. HoldPictures publishes it but never pops, so frames stay in
// the ring.
void test_send_worker(std::string uuid, std::shared_ptr<send::SendState> state, std::uint32_t, std::uint32_t) {
    note_event("start " + uuid);
    PictureTaker taker;
    std::shared_ptr<send::TextureExchange> exchange;
    while (!state->stop.load()) {
        const WorkerMode now = mode.load();
        const bool wants = now != WorkerMode::Idle && state->active.load();
        state->wanted.store(wants);
        if (wants && !exchange) {
            exchange = std::make_shared<send::TextureExchange>();
            state->published_exchange.store(exchange);
        }
        if (now == WorkerMode::TakePictures) {
            while (auto frame = state->frame_ring.pop()) {
                TakenPicture picture{*frame, {}};
                // Only a frame whose generation matches this worker's exchange is read and has its
                // slot freed; any other frame is recorded with empty `bgra` and its slot left
                // alone.
                if (exchange && frame->generation == exchange->generation) {
                    if (auto textures = exchange->textures()) picture.bgra = taker.take(textures->adapter_luid, textures->handles[frame->texture_slot]);
                    // Clearing busy hands the slot back to the filter for a later capture.
                    exchange->busy[frame->texture_slot].store(false);
                }
                {
                    std::lock_guard<std::mutex> hold(lock);
                    pictures.push_back(std::move(picture));
                }
                // Notified after the lock is dropped, so a woken waiter can take it at once.
                changed.notify_all();
            }
        }
        state->park.park_for(std::chrono::milliseconds(100));
    }
    // Cleared on exit so the filter does not go on seeing a stopped worker as wanting pictures.
    state->wanted.store(false);
    note_event("end " + uuid);
}

const send::SendFilterType test_filter_type{test_send_worker, nullptr};

}  // namespace

void use_obs_adapter() {
    corvantine_platform::set_adapters({corvantine_platform::hevc_adapter(L"OBS's adapter", kObsAdapter)});
    corvantine_platform::set_obs_direct3d11(true);
}

void register_test_send_filter() {
    // A function-local static initialises once even under concurrent calls, so the type is
    // registered and the add hook set only on the first call.
    static const bool registered = [] {
        ObsHost& host = ObsHost::get();
        const obs_source_info info = send::send_filter_info(&test_filter_type);
        obs_register_source(&info);
        host.set_filter_add(send::kSendFilterId, send::send_filter_add);
        return true;
    }();
    (void)registered;
}

// Registers first so the id exists before `obs_source_create_private`; only this function's
// settings reference is dropped afterwards.
obs_source_t* add_send_filter(obs_source_t* parent, const char* name, const std::string& settings_json) {
    register_test_send_filter();
    obs_data_t* settings = obs_data_create_from_json(settings_json.c_str());
    obs_source_t* filter = obs_source_create_private(send::kSendFilterId, name, settings);
    obs_data_release(settings);
    ObsHost::get().add_filter(parent, filter);
    return filter;
}

void remove_send_filter(obs_source_t* parent, obs_source_t* filter) {
    obs_source_filter_remove(parent, filter);
    ObsHost::release_and_wait(filter);
}

// Reads the filter's private data under its own lock; null while the filter has no attachment.
std::shared_ptr<send::SendState> send_state_of(obs_source_t* filter) {
    auto* data = static_cast<send::SendFilterData*>(obs_obj_get_data(filter));
    std::lock_guard<std::mutex> hold(data->lock);
    return data->attachment ? data->attachment->state : nullptr;
}

std::string filter_hub_of(obs_source_t* filter) {
    auto* data = static_cast<send::SendFilterData*>(obs_obj_get_data(filter));
    std::lock_guard<std::mutex> hold(data->lock);
    return data->hub;
}

void set_worker_mode(WorkerMode next) { mode.store(next); }

// Returns a copy so callers can inspect it without holding `lock`.
std::vector<TakenPicture> taken_pictures() {
    std::lock_guard<std::mutex> hold(lock);
    return pictures;
}

void clear_taken_pictures() {
    std::lock_guard<std::mutex> hold(lock);
    pictures.clear();
}

// The predicate is checked before any wait, so pictures already present return true at once; false
// means the timeout passed first.
bool wait_for_pictures(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, timeout, [&] { return pictures.size() >= count; });
}

std::vector<std::string> worker_events() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
}

void clear_worker_events() {
    std::lock_guard<std::mutex> hold(lock);
    events.clear();
}

namespace {
// Lives on `wait_for_source_ticks`'s stack; the callback is removed before it goes out of scope.
struct TickCount {
    std::mutex lock;
    std::condition_variable ticked;
    std::uint64_t count = 0;
};
void count_tick(void* data, float) {
    auto* ticks = static_cast<TickCount*>(data);
    {
        std::lock_guard<std::mutex> hold(ticks->lock);
        ++ticks->count;
    }
    ticks->ticked.notify_all();
}
}  // namespace

void wait_for_source_ticks() {
    // Tick callbacks run before the sources tick: two of them after now enclose
    // one whole round of source ticks.
    TickCount ticks;
    obs_add_tick_callback(count_tick, &ticks);
    {
        std::unique_lock<std::mutex> hold(ticks.lock);
        // Gives up after 10 seconds without reporting it, so a stalled tick loop only shortens the
        // wait.
        ticks.ticked.wait_for(hold, std::chrono::seconds(10), [&] { return ticks.count >= 2; });
    }
    obs_remove_tick_callback(count_tick, &ticks);
}

}  // namespace corvantine::test
