#include "decode_engine.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace corvantine_platform::d3d11 {

namespace {

// Decodes in flight, over every texture: one lock, as the engines are few.
struct InFlight {
    std::mutex lock;
    std::condition_variable done;
    std::size_t total = 0;
};

// Never destroyed: a decoder released while the process exits still counts.
InFlight& in_flight() {
    static InFlight* const flight = new InFlight;
    return *flight;
}

constexpr std::size_t kFirstRoom = 16;

}  // namespace

DecodeEngine::DecodeEngine(std::unique_ptr<HevcEngine> engine) : engine_(std::move(engine)), jobs_(kFirstRoom) {
    spare_units_.reserve(kFirstRoom);
    thread_ = std::thread([this] { run(); });
}

DecodeEngine::~DecodeEngine() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::vector<std::uint8_t> DecodeEngine::take_units() {
    std::lock_guard<std::mutex> hold(lock_);
    if (spare_units_.empty()) return {};
    std::vector<std::uint8_t> units = std::move(spare_units_.back());
    spare_units_.pop_back();
    units.clear();
    return units;
}

void DecodeEngine::submit(DecodeJob job) {
    {
        InFlight& flight = in_flight();
        std::lock_guard<std::mutex> hold(flight.lock);
        ++job.memory->decodes_pending[job.slot];
        ++flight.total;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ == jobs_.size()) {
            // Full: unrolled into a ring twice the size.
            std::vector<std::optional<DecodeJob>> bigger(jobs_.size() * 2);
            for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(jobs_[(head_ + i) % jobs_.size()]);
            jobs_ = std::move(bigger);
            head_ = 0;
        }
        jobs_[(head_ + count_) % jobs_.size()] = std::move(job);
        ++count_;
    }
    wake_.notify_one();
}

void DecodeEngine::run() {
    pthread_setname_np(pthread_self(), "simulated-card");
    for (;;) {
        DecodeJob job;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [&] { return count_ != 0 || stopping_; });
            if (count_ == 0) return;
            job = std::move(*jobs_[head_]);
            jobs_[head_].reset();
            head_ = (head_ + 1) % jobs_.size();
            --count_;
        }
        TextureMemory& memory = *job.memory;
        VideoMemory& bytes = memory.slices[job.slot];
        CardPicture picture{job.params, job.matrices ? &*job.matrices : nullptr, {}};
        for (std::size_t i = 0, at = 0; i < job.unit_sizes.size(); at += job.unit_sizes[i++]) {
            picture.slices.emplace_back(job.units.data() + at, job.unit_sizes[i]);
        }
        rebuilt_.clear();
        auto error = card_.prepare(picture, memory, job.slot, rebuilt_);
        if (!error) {
            error = engine_->decode(rebuilt_, bytes.data(), memory.row_pitch, memory.desc.Height, job.width,
                                    job.height);
        }
        card_.finish(memory, job.slot, !error);
        if (error) {
            // A GPU leaves garbage for a stream it cannot decode; zeros here.
            std::fill(bytes.data(), bytes.data() + bytes.size(), std::uint8_t{0});
            set_decode_error(job.record, job.record_generation, std::move(*error));
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (spare_units_.size() < spare_units_.capacity()) spare_units_.push_back(std::move(job.units));
        }
        {
            InFlight& flight = in_flight();
            std::lock_guard<std::mutex> hold(flight.lock);
            --memory.decodes_pending[job.slot];
            --flight.total;
        }
        in_flight().done.notify_all();
        // The texture may go with the last reference, which this job can hold.
        job.memory.reset();
    }
}

void wait_for_decodes(TextureMemory& memory, UINT slice) {
    InFlight& flight = in_flight();
    std::unique_lock<std::mutex> hold(flight.lock);
    flight.done.wait(hold, [&] { return memory.decodes_pending[slice] == 0; });
}

void wait_for_all_decodes() {
    InFlight& flight = in_flight();
    std::unique_lock<std::mutex> hold(flight.lock);
    flight.done.wait(hold, [&] { return flight.total == 0; });
}

}  // namespace corvantine_platform::d3d11
