#pragma once
// The clip playback of one replay connection: Tessary announces a clip, sends
// its stream configuration and frames as camera messages under the task id as
// epoch, and orders it played or ended. The first picture is shown paused and
// reported ready; played on OBS's clock at the clip's speed, the last picture
// is held for its scaled duration and the clip reported done. Everything runs
// on the replay source's worker thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "plugin/decode/d3d11/camera_decoder.h"
#include "plugin/decode/d3d11/picture_output.h"
#include "plugin/lib/log_damper.h"
#include "plugin/replay/clip/replay_clip.h"
#include "plugin/socket/hub_socket.h"
#include "protocol/wire/byte_cursor.h"

namespace corvantine::plugin {

// The 48 MB a clip's payloads may take, counted in MiB.
inline constexpr std::uint64_t kClipPayloadLimit = 48ull * 1024 * 1024;
// The frames a clip may have. A camera sends at least 1 Mbit/s, so 48 MB of
// its frames last about 400 s, 24,000 frames at 60 fps; 72,000 is 20 minutes
// at 60 fps, more than any clip a replay plays. It bounds what frames cost
// beside their payloads (their entries in the frame ring and the heap blocks
// of their copies), which frames without payload would otherwise grow for ever.
inline constexpr std::uint32_t kClipFrameLimit = 72'000;
// An entry of the ring and the allocator's block header with its rounding.
inline constexpr std::size_t kClipFrameOverhead = sizeof(ClipFrame) + 32;
static_assert(kClipFrameLimit * kClipFrameOverhead <= 6 * 1024 * 1024,
              "a clip's frames cost at most a few MB beside their payloads");

struct ClipHolder {
    ClipHolder(HubSocket& hub_, PictureOutput& output_, std::string name_)
        : hub(hub_), output(output_), name(std::move(name_)) {}

    std::optional<ReplayClip> clip;
    std::optional<CameraDecoder> decoder;
    // The record id of the clip's last queued picture, once queued.
    std::optional<std::uint64_t> last_picture;
    std::uint64_t records = 0;
    HubSocket& hub;
    PictureOutput& output;
    // "Platform {} replay" or "replay".
    std::string name;
    // Tessary's messages that do not read, damped.
    LogDamper faults;
};

// What a step of a clip ends with: a clip error ends the clip alone; a
// connection failure (a hub message that did not go out) ends the connection.
struct ClipFault {
    bool connection = false;
    std::string text;
};
using ClipStep = std::optional<ClipFault>;

inline ClipStep clip_error(std::string text) { return ClipFault{false, std::move(text)}; }

// One binary message from Tessary. Returns the connection failure, if any.
std::optional<std::string> handle_replay_message(ClipHolder& holder, protocol::ByteView bytes, std::uint64_t now_us);

// Takes one video frame of the clip's epoch, checking it first.
ClipStep add_clip_frame(ClipHolder& holder, const protocol::MediaFrame& frame);

// The per-turn work: the hold, the pending picture, the next decode.
std::optional<std::string> pump_replay_clip(ClipHolder& holder, std::uint64_t now_us);

enum class ClipQueueing : std::uint8_t { queued, full, dropped };

// Queues a picture of the clip for OBS's ticks; on `full` the caller keeps it.
ClipQueueing queue_clip_picture(ClipHolder& holder, PooledPicture& picture, std::uint64_t due_us, bool hold);

// When the connection loop must look at the clip again; nothing: wait for messages.
std::optional<std::uint64_t> clip_wake_time(const ClipHolder& holder, std::uint64_t now_us);

// A clip error ends the clip (the source blanked, the error logged) and gives
// nothing; a connection failure is handed back.
std::optional<std::string> finish_clip_outcome(ClipHolder& holder, ClipStep step);

// LOG_INFO "{name}: task {id}: {word}" for the current clip.
void log_task_status(const ClipHolder& holder, const std::string& word);

// Drops the clip, its decoder and its pictures, and blanks the source.
void drop_clip(ClipHolder& holder);

}  // namespace corvantine::plugin
