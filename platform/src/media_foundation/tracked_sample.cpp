// Tracked samples: when the last reference goes, the sample calls its
// allocator back on a Media Foundation work-queue thread, with an asynchronous
// result whose object is the sample; the sample is freed once that result goes.

#include <evr.h>
#include <mferror.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <corvantine_platform/threads.h>

#include "calls.h"
#include "com/com_object.h"
#include "media_foundation/media_objects.h"

namespace corvantine_platform {

namespace {

// Media Foundation's standard work queue: one thread, started on first use,
// that lives as long as the process.
class WorkQueue {
public:
    static WorkQueue& instance() {
        // Allocated and never deleted, so the detached thread's this stays valid through process
        // exit.
        static WorkQueue* queue = new WorkQueue;
        return *queue;
    }
    void put(std::function<void()> item) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            items_.push_back(std::move(item));
        }
        // Notified after the lock is dropped, so the woken thread can take the item at once.
        ready_.notify_one();
    }

private:
    WorkQueue() {
        // The thread is detached and loops forever; nothing joins it.
        std::thread([this] {
            SetThreadDescription(GetCurrentThread(), L"mf-work-queue");
            run();
        }).detach();
    }
    void run() {
        for (;;) {
            std::function<void()> item;
            {
                std::unique_lock<std::mutex> hold(lock_);
                ready_.wait(hold, [&] { return !items_.empty(); });
                item = std::move(items_.front());
                items_.pop_front();
            }
            // Runs outside the lock, so an item may put further items without deadlock.
            item();
        }
    }
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> items_;
};

class AsyncResult final : public ComObject<IMFAsyncResult, IMFAsyncResult> {
public:
    AsyncResult(Ref<IUnknown> object, Ref<IUnknown> state)
        : ComObject("IMFAsyncResult"), object_(std::move(object)), state_(std::move(state)) {}
    HRESULT STDMETHODCALLTYPE GetState(IUnknown** state) override {
        if (state == nullptr) return E_POINTER;
        *state = state_.share_out();
        // Returns E_POINTER when the result was built without a state.
        return state_ ? S_OK : E_POINTER;
    }
    HRESULT STDMETHODCALLTYPE GetStatus() override { return status_; }
    HRESULT STDMETHODCALLTYPE SetStatus(HRESULT status) override {
        status_ = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetObject(IUnknown** object) override {
        if (object == nullptr) return E_POINTER;
        *object = object_.share_out();
        return object_ ? S_OK : E_POINTER;
    }
    // Adds no reference; the pointer is valid only while the result lives.
    IUnknown* STDMETHODCALLTYPE GetStateNoAddRef() override { return state_.get(); }

private:
    Ref<IUnknown> object_;
    Ref<IUnknown> state_;
    HRESULT status_ = S_OK;
};

class TrackedSample final : public Sample, public IMFTrackedSample {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == uuid_of<IMFTrackedSample>::value) {
            *object = static_cast<IMFTrackedSample*>(this);
            AddRef();
            return S_OK;
        }
        return Sample::QueryInterface(riid, object);
    }
    // The count lives here, starting at one for the creator, and these overrides replace the
    // base's AddRef and Release for the sample.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left != 0) return left;
        // Allocator and state are moved out together under the lock. A concurrent SetAllocator
        // therefore sees either both or neither, and each SetAllocator yields one callback.
        Ref<IMFAsyncCallback> allocator;
        Ref<IUnknown> state;
        {
            std::lock_guard<std::mutex> hold(allocator_lock_);
            allocator = std::move(allocator_);
            state = std::move(state_);
        }
        if (!allocator) {
            delete this;
            return 0;
        }
        // Back to life for the callback; the result holds the one reference.
        references_ = 1;
        // adopt takes over the revived reference without adding one. When the allocator drops the
        // result, its object_ releases the sample. With no allocator left, that Release deletes
        // it, unless Invoke called SetAllocator again, in which case the cycle repeats.
        auto result = Ref<IMFAsyncResult>::adopt(
            new AsyncResult(Ref<IUnknown>::adopt(static_cast<IMFSample*>(this)), std::move(state)));
        // The callback runs on the work-queue thread, never inside the caller's Release. The
        // lambda's copies keep allocator and result alive until it has run.
        WorkQueue::instance().put([allocator, result] { allocator->Invoke(result.get()); });
        // Returns 0 although the sample lives on for the callback.
        return 0;
    }

    HRESULT STDMETHODCALLTYPE SetAllocator(IMFAsyncCallback* sample_allocator, IUnknown* state) override {
        CORVANTINE_ENTER("IMFTrackedSample::SetAllocator");
        if (sample_allocator == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> hold(allocator_lock_);
        // One allocator at a time; a sample already tracked refuses another.
        if (allocator_) return MF_E_NOTACCEPTING;
        allocator_ = Ref<IMFAsyncCallback>::share(sample_allocator);
        // state may be null; it comes back to the allocator through the async result.
        state_ = Ref<IUnknown>::share(state);
        return S_OK;
    }

private:
    std::atomic<ULONG> references_{1};
    std::mutex allocator_lock_;
    Ref<IMFAsyncCallback> allocator_;
    Ref<IUnknown> state_;
};

}  // namespace

// The sample starts with one reference, owned by the caller.
HRESULT create_tracked_sample(IMFTrackedSample** sample) {
    if (sample == nullptr) return E_POINTER;
    *sample = static_cast<IMFTrackedSample*>(new TrackedSample);
    return S_OK;
}

}  // namespace corvantine_platform
