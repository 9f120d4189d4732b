#pragma once
// The simulated card's video decode engine: a thread of its own per decoder
// ("simulated-card"), which checks and decodes what DecoderEndFrame submitted
// after the call has returned, as a GPU's engine does. Every later touch of the picture's
// memory by the layer waits for it (`wait_for_decodes`), as a driver holds back
// a copy, a map or a blt until the engine has written its source. It takes
// kDecodesInFlight jobs at once, as a driver's queue does: DecoderBeginFrame
// answers E_PENDING while that many are unfinished.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "card_stream.h"
#include "hevc_engine.h"
#include "simulation.h"

namespace corvantine_platform::d3d11 {

struct DecodeJob {
    std::shared_ptr<TextureMemory> memory;  // kept while the engine writes into it
    UINT slot = 0;
    UINT width = 0;
    UINT height = 0;
    DXVA_PicParams_HEVC params{};
    std::optional<DXVA_Qmatrix_HEVC> matrices;
    std::vector<std::uint8_t> units;  // the slice NAL units as submitted, back to back
    std::vector<std::size_t> unit_sizes;
    std::size_t record = 0;  // the picture's place in the machine's record
    std::uint64_t record_generation = 0;
};

class DecodeEngine {
public:
    explicit DecodeEngine(std::unique_ptr<HevcEngine> engine);
    // Finishes what was submitted, then ends the thread.
    ~DecodeEngine();
    DecodeEngine(const DecodeEngine&) = delete;
    DecodeEngine& operator=(const DecodeEngine&) = delete;

    // Whether kDecodesInFlight jobs are submitted and unfinished.
    bool full();
    // Memory for the next picture's slices and their sizes: given back by the
    // engine, kept from earlier pictures.
    void take_units(std::vector<std::uint8_t>& units, std::vector<std::size_t>& sizes);
    // The slot counts as being decoded from here until the engine has written
    // it. Never called while full.
    void submit(DecodeJob job);

private:
    void run();

    std::unique_ptr<HevcEngine> engine_;
    // The engine thread's own: what it knows of the stream, and the stream it writes for libavcodec.
    CardStream card_;
    std::vector<std::uint8_t> rebuilt_;
    std::mutex lock_;
    std::condition_variable wake_;
    // A ring of the jobs waiting; with the one being decoded, `unfinished_`.
    std::vector<std::optional<DecodeJob>> jobs_;
    std::size_t head_ = 0, count_ = 0, unfinished_ = 0;
    struct SpareUnits {
        std::vector<std::uint8_t> units;
        std::vector<std::size_t> sizes;
    };
    std::vector<SpareUnits> spare_units_;
    bool stopping_ = false;
    // Read by the thread while the card is held (hold_decodes), without `lock_`.
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

}  // namespace corvantine_platform::d3d11
