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

// The tests' hold on every engine (hold_card_decodes).
struct Hold {
    std::mutex lock;
    std::condition_variable released;
    bool held = false;
};

Hold& card_hold() {
    static Hold* const hold = new Hold;
    return *hold;
}

}  // namespace

void hold_decodes(bool held) {
    Hold& hold = card_hold();
    {
        std::lock_guard<std::mutex> guard(hold.lock);
        hold.held = held;
    }
    hold.released.notify_all();
}

DecodeEngine::DecodeEngine(std::unique_ptr<HevcEngine> engine)
    : engine_(std::move(engine)), jobs_(kDecodesInFlight) {
    spare_units_.reserve(kDecodesInFlight + 1);
    thread_ = std::thread([this] { run(); });
}

DecodeEngine::~DecodeEngine() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    {
        // A held card still finishes what it was given before the decoder goes.
        std::lock_guard<std::mutex> guard(card_hold().lock);
        ending_ = true;
    }
    card_hold().released.notify_all();
    thread_.join();
}

bool DecodeEngine::full() {
    std::lock_guard<std::mutex> hold(lock_);
    return unfinished_ >= kDecodesInFlight;
}

void DecodeEngine::take_units(std::vector<std::uint8_t>& units, std::vector<std::size_t>& sizes) {
    std::lock_guard<std::mutex> hold(lock_);
    if (spare_units_.empty()) return;
    units = std::move(spare_units_.back().units);
    sizes = std::move(spare_units_.back().sizes);
    spare_units_.pop_back();
    units.clear();
    sizes.clear();
}

void DecodeEngine::submit(DecodeJob job) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (unfinished_ >= kDecodesInFlight) misuse("a decode submitted into a full queue");
    }
    {
        InFlight& flight = in_flight();
        std::lock_guard<std::mutex> hold(flight.lock);
        ++job.memory->decodes_pending[job.slot];
        ++flight.total;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_[(head_ + count_) % jobs_.size()] = std::move(job);
        ++count_;
        ++unfinished_;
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
        {
            // Taken, and unfinished, until the tests let the card go on.
            Hold& hold = card_hold();
            std::unique_lock<std::mutex> guard(hold.lock);
            hold.released.wait(guard, [&] { return !hold.held || ending_; });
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
            // Finished before the slot's waiters wake, so that a caller who
            // waited for the picture finds room for the next.
            std::lock_guard<std::mutex> hold(lock_);
            --unfinished_;
            if (spare_units_.size() < spare_units_.capacity()) {
                spare_units_.push_back({std::move(job.units), std::move(job.unit_sizes)});
            }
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
