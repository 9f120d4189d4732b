#pragma once
// The "corvantine-send" worker of one attachment: it decides when the filter
// sends and, while it does, owns the run that feeds the camera sender.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plugin/send/filter/send_state.h"
#include "plugin/send/filter/send_status.h"
#include "plugin/send/worker/send_run.h"

namespace corvantine::send {

using WorkerTime = std::chrono::steady_clock::time_point;
// The time the 2 s, 10 s and 100 ms decisions are taken on; tests give their own.
using WorkerClock = std::function<WorkerTime()>;

inline constexpr std::chrono::seconds kPictureRecent{2};
inline constexpr std::chrono::seconds kFailureBlocks{10};
inline constexpr std::chrono::milliseconds kStatusStep{100};

// What the worker remembers across its turns.
struct WorkerMemory {
    std::optional<WorkerTime> last_picture;
    std::optional<WorkerTime> last_failure;
    std::optional<WorkerTime> last_status_step;
    std::string last_status_text;
    // The status record of the latest step and the one the last line was
    // built from, kept so that their texts' buffers are reused.
    SendStatusRecord status_record;
    std::optional<SendStatusRecord> last_status_record;
};

// The thread body given to the filter type; it returns once stop is seen.
void send_worker_main(std::string parent_uuid, std::shared_ptr<SendState> state, std::uint32_t rate,
                      std::uint32_t channels);

void run_send_worker(const std::string& parent_uuid, SendState& state, std::uint32_t rate, std::uint32_t channels,
                     const WorkerClock& clock);

// Ends the run: the last sound drained, the encoders dropped, the exchange's
// textures retired; the sender stops once the encoder's thread lets go of the link.
void stop_sending(std::optional<SendRun>& run, SendState& state, std::uint32_t rate, std::uint32_t channels);

// Drops the encoder after an error. True when the error ends the run (the
// encoder had delivered nothing); otherwise it is logged and the next frame
// opens a new encoder.
[[nodiscard]] bool stop_after_encoder_error(SendRun& run, const std::string& text);

// The status record from the run (or its absence), stored, and its text
// logged and shown when it changed.
void send_status_step(SendState& state, const SendRun* run, WorkerMemory& memory, WorkerTime now);

}  // namespace corvantine::send
