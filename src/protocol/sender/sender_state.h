#pragma once
// The one shared state behind a camera sender, guarded by `lock`. The handle's
// operations and both connection threads work on it in short steps; every
// member function here expects the caller to hold `lock`.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/ring_queue.h"
#include "protocol/sender/listen/dialed_peer.h"
#include "protocol/sender/sender_types.h"
#include "protocol/ws/socket.h"

namespace corvantine::protocol {

inline constexpr std::uint32_t kRateFloor = 1'000'000;
inline constexpr std::size_t kHeldSoundFrames = 12;
inline constexpr std::size_t kCommandRingSize = 64;
// Spare payload buffers kept per track, so that a warm stream copies its
// frames into buffers it already has.
inline constexpr std::size_t kSparePayloads = 16;

struct PreparedMessage {
    Bytes bytes;
};

struct MediaEntry {
    std::array<std::uint8_t, kMediaFrameHeaderBytes> header{};
    Bytes payload;
    std::uint32_t counted_us = 0;  // what this entry adds to queued_media_us
    std::uint8_t track() const { return header[5]; }  // as written in the header
};

using OutgoingEntry = std::variant<PreparedMessage, MediaEntry>;

struct HeldSound {
    Bytes payload;
    std::uint64_t capture_us = 0;
    std::uint64_t queued_us = 0;
    std::uint32_t duration_us = 0;
};

struct SentRecord {
    std::uint64_t time_us = 0;
    std::uint32_t bytes = 0;
};

// The part of the state that lives while one connection streams.
struct ConnectionStream {
    bool probe_outstanding = false;
    std::uint32_t probe_id = 0;
    std::uint64_t probe_sent_us = 0;
    std::uint32_t answered_probe_id = 0;
    std::optional<std::uint64_t> answered_arrival_us;
    RingQueue<HeldSound> held_sound;
    RingQueue<OutgoingEntry> outgoing;
    // Only the newest ping is answered: an older one is stale by then.
    std::optional<Bytes> pong;
    std::optional<std::string> end_text;
    std::optional<std::string> sticky_end_text;
    std::array<std::uint32_t, 2> sequence{};  // video, sound
    std::uint64_t key_frame_time = 0;
    std::uint64_t queued_media_us = 0;
    // The video frame the writer is writing: still unsent, so the rate rules
    // count it until its write returns.
    std::uint64_t in_flight_us = 0;
    std::uint32_t epoch = 0;
    std::uint32_t probe_counter = 1;
    bool waiting_for_key_frame = false;
    bool on_air = false;

    // What the rate rules and the reports see: queued video and the frame being written.
    std::uint64_t unsent_media_us() const { return queued_media_us + in_flight_us; }
};

struct SenderState {
    explicit SenderState(const SenderConfig& config);

    std::mutex lock;
    // Set when the connection ends: a shutdown does not wake a read that is
    // already waiting on Windows, so the reader waits in bounded steps and looks.
    std::atomic<bool> reader_cut{false};
    // Set once the hub sends a byte on the current connection.
    std::atomic<bool> hub_spoke{false};
    std::condition_variable writer_wake;
    std::condition_variable listener_wake;

    std::string camera_name;
    std::uint32_t rate_max = kRateFloor;
    std::uint32_t rate_current = kRateFloor;
    ReportExtras extras;
    std::optional<std::uint64_t> last_rate_change;
    std::optional<std::uint64_t> calm_since;
    std::optional<StreamConfig> stream_config;
    std::optional<VideoFormat> video_format;
    HubPairing pairing;
    std::optional<ConnectionStream> stream;
    std::deque<SentRecord> sent_history;
    // Payload buffers given back by the writer and the queues, per track
    // (0 video, 1 sound), for push_frame to copy into.
    std::array<std::vector<Bytes>, 2> spare_payloads;
    std::array<std::size_t, 2> largest_payload{};  // per track, so far
    std::string last_error;
    bool error_sticky = false;
    // The status line with which the hub answered the last dial and refused it;
    // cleared by a dial the hub takes and by a new pairing.
    std::optional<std::string> refused_status;
    bool waiting_for_config = false;
    bool key_frame_wanted = false;
    std::uint32_t dropped_frames = 0;
    std::uint32_t last_rtt_us = 0;
    std::optional<ControlMessage::ReceiverReport> last_receiver_report;
    std::optional<std::string> peer_hub_name;
    std::uint8_t connection_kind = kNoConnection;
    // The camera name the live connection's hello carried, and its kind.
    std::string hello_name;
    std::uint8_t hello_kind = kNoConnection;
    std::deque<CameraCommand> command_ring;
    bool hub_seen = false;

    // The direct-mode listener's slots and facts. Nothing ever announces a hub
    // to the camera, so dialing the paired hub is always allowed, and the
    // configuration's start-in-direct-mode flag has no effect.
    std::vector<TrackedSocket> tracked_dialed;  // at most 8
    std::uint64_t next_serial = 0;
    std::optional<HubHandover> hub_handover;
    std::optional<DialedHub> dialed_peer;
    std::optional<DialedPeer> parked_peer;   // offered from this computer
    std::optional<DialedPeer> waiting_peer;  // from another computer, watched by its dialed thread
    std::vector<std::string> refused_ids;    // refused with 4004; nothing adds to it
    LiveConnection live = LiveConnection::none;
    DirectPeerIdentity direct_peer;  // meaningful while live is direct
    CloseRequest close_request;

    // A direct peer's connection is live and no close is asked for it.
    bool current_direct_peer() const { return live == LiveConnection::direct && close_request.kind == CloseRequest::none; }
    // A second handle of the live connection, so that another thread can cut it.
    std::optional<Socket> shutdown_handle;
    bool stop = false;

    // The handle's operations, at time `now`.
    void push_frame(const OutgoingFrame& frame, std::uint64_t now);
    void set_video_format(const VideoFormat& format);
    void set_stream_config(StreamConfig config);
    void set_hub_pairing(HubPairing pairing);
    void set_name(const std::string& name);
    SenderStatus status(std::uint64_t now);
    // The same, written over `out`, whose texts keep their buffers.
    void status(std::uint64_t now, SenderStatus& out);

    // An empty buffer for a payload of `track` that holds at least `size`
    // bytes, a spare one when there is one.
    Bytes take_payload_buffer(std::uint8_t track, std::size_t size);
    // A payload no longer needed, kept as a spare while there is room.
    void give_back_payload(std::uint8_t track, Bytes payload);

    // Installs the connection stream of a connection that has a configuration:
    // a new epoch, the configuration, then the format and a changed name.
    void open_connection_stream();

    // Drops sent_history entries a second old or older.
    void forget_old_sends(std::uint64_t now);
    // A received camera command, into the ring.
    void add_command(const CameraCommand& command);
};

// A new stream on the connection: epoch, sequence numbers from 0, a key frame
// awaited, and the configuration queued behind whatever is already queued.
void start_stream(ConnectionStream& stream, std::uint32_t epoch, const StreamConfig& config);

// Whether two configurations describe the same stream (their epochs aside).
bool same_stream(const StreamConfig& a, const StreamConfig& b);

// The bytes of one camera message, for the queue.
PreparedMessage prepare(const CameraMessage& message);

}  // namespace corvantine::protocol
