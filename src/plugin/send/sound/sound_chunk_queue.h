#pragma once
// The captured sound waiting for the worker: OBS's audio thread pushes, the
// worker pops; only the newest 64 chunks are kept.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "plugin/send/sound/sound_chunk.h"

namespace corvantine::send {

class SoundChunkQueue {
public:
    static constexpr std::size_t kCapacity = 64;

    // Drops the oldest chunk first when the queue is full.
    void push(SoundChunk chunk) {
        std::lock_guard<std::mutex> hold(lock_);
        if (chunks_.size() >= kCapacity) chunks_.pop_front();
        chunks_.push_back(std::move(chunk));
    }

    std::optional<SoundChunk> pop() {
        std::lock_guard<std::mutex> hold(lock_);
        if (chunks_.empty()) return std::nullopt;
        SoundChunk chunk = std::move(chunks_.front());
        chunks_.pop_front();
        return chunk;
    }

    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        chunks_.clear();
    }

private:
    std::mutex lock_;
    std::deque<SoundChunk> chunks_;
};

}  // namespace corvantine::send
