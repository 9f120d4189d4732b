/*
 * Runs the direct mode's threads over the shared SenderState. The listener accepts TCP connections
 * and starts one dialed thread per connection, which upgrades it and admits or refuses the viewer.
 * While a direct peer streams, the hub watcher dials the paired hub, and the announcer keeps a
 * DNS-SD registration under the current camera name. All of them wait on listener_wake under the
 * state's lock and leave once stop is set. Each accepted socket is also tracked by serial through
 * a second handle, so that stop can cut it. Between accepts, the listener joins the dialed threads
 * that have finished.
 */
#include "protocol/sender/listen/camera_listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "common/thread_name.h"
#include "protocol/announce/service_announcement.h"
#include "protocol/sender/listen/peer_slots.h"
#include "protocol/sender/sender_connection.h"
#include "protocol/timing/now_us.h"
#include "protocol/ws/percent_coding.h"
#include "protocol/ws/ws_handshake.h"

namespace corvantine::protocol {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Outside the anonymous namespace, as CameraListener::DialedThreads holds them.
struct DialedThread {
    std::uint64_t serial = 0;
    std::thread thread;
    // Set by the thread itself as its last step, so join_finished joins only threads that no
    // longer block.
    std::shared_ptr<std::atomic<bool>> done;
};

namespace {

// Pause before listening again after the port could not be taken or an accept failed.
constexpr milliseconds kRetryWait(250);
// Accepting waits in steps: on Windows closing or shutting the listening socket
// down from another thread does not end an accept that already waits.
constexpr int kAcceptStepMs = 250;
constexpr milliseconds kHandshakeTimeout(2000);
constexpr milliseconds kHubWatchDialTimeout(2000);
constexpr int kPeekStepMs = 500;
constexpr milliseconds kHubWatchFirstBackoff(250);
constexpr milliseconds kHubWatchLongestBackoff(2000);
constexpr milliseconds kStepWait(1000);
constexpr milliseconds kAnnounceRetry(5000);
constexpr milliseconds kWakeConnectTimeout(250);
constexpr milliseconds kDialedGrace(2000);

// Waits up to `wait` for `stop`, however often the listener's variable is woken.
bool stopped_within(SenderState& s, std::unique_lock<std::mutex>& guard, milliseconds wait) {
    return s.listener_wake.wait_for(guard, wait, [&] { return s.stop; });
}

Result<Socket, IoError> listen_on(std::uint16_t port) {
    if (auto started = ensure_winsock(); !started) return fail(std::move(started).error());
    Socket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!listener.valid()) return fail(IoError::last_socket_error());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // INADDR_ANY: viewers on other machines can reach the port, not only this computer.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(IoError::last_socket_error());
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) return fail(IoError::last_socket_error());
    return listener;
}

// From this computer: 127.x.x.x or exactly ::1. An address that cannot be read is remote.
bool is_local_peer(const Socket& socket) {
    auto peer = socket.peer_address();
    if (!peer) return false;
    if (peer->storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer->storage);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer->storage.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer->storage);
        static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(&v6->sin6_addr, loopback, sizeof loopback) == 0;
    }
    return false;
}

// Watches a remote viewer that waits: it is gone once it sends a byte, ends
// its stream or fails. Peeks in bounded steps, since a shutdown made by
// another thread does not wake a peek that already waits.
void watch_parked_peer(SenderState& s, const Socket& handle, std::uint64_t serial) {
    (void)handle.set_read_timeout(milliseconds(kPeekStepMs));
    for (;;) {
        bool gone = false;
        // An error while waiting counts as gone; a time-out (false) leaves gone unset and only
        // rechecks the state.
        auto readable = handle.wait_readable(kPeekStepMs);
        if (!readable) {
            gone = true;
        } else if (*readable) {
            char byte = 0;
            const int peeked = ::recv(handle.get(), &byte, 1, MSG_PEEK);
            const int error = peeked < 0 ? WSAGetLastError() : 0;
            // A peeked byte (1), an orderly end (0) or any error other than time-out or
            // would-block means the viewer has left. MSG_PEEK leaves any byte unread.
            gone = !(peeked < 0 && (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK));
        }
        std::lock_guard guard(s.lock);
        // The watch ends once stop is set or the waiting slot holds another serial's peer or none.
        if (s.stop || !s.waiting_peer || s.waiting_peer->serial != serial) return;
        if (gone) {
            // Resetting destroys the DialedPeer, which shuts its socket down both ways and closes
            // it.
            s.waiting_peer.reset();
            return;
        }
    }
}

void admit_or_refuse(SenderState& s, UpgradeAnswer answer, std::uint64_t serial, bool local) {
    std::unique_lock guard(s.lock);
    if (s.stop) return;
    if (!answer.obs) {
        // No OBS identity: from this computer that is Tessary; from another, nobody we know.
        if (!local) return;
        // The writer is woken while the lock is still held. retire_direct_peer then gives a live
        // direct peer up to 250 ms to end, and returns with the lock released.
        install_hub_connection(s, std::move(answer.socket), std::move(answer.hub_name));
        s.writer_wake.notify_all();
        retire_direct_peer(s, guard);
        return;
    }
    // A viewer with an identity is refused with kCloseWithTessary while any hub is seen, live,
    // handed over or dialed.
    if (s.hub_seen || s.live == LiveConnection::hub || s.hub_handover || s.dialed_peer) {
        close_with_code(answer.socket, kCloseWithTessary);
        return;
    }
    DialedPeer peer(std::move(answer.obs->name), std::move(answer.obs->id), serial, std::move(answer.socket), local);
    if (local) {
        // A local viewer goes straight to the parked slot and may end the current direct peer;
        // offer_loopback_peer decides.
        offer_loopback_peer(s, std::move(peer));
        s.writer_wake.notify_all();
        return;
    }
    if (std::find(s.refused_ids.begin(), s.refused_ids.end(), peer.id) != s.refused_ids.end()) {
        const Socket socket = std::move(peer.socket);
        close_with_code(socket, kCloseNotAllowed);
        return;
    }
    // Returning destroys the peer, which cuts its socket. This happens for a remote id other than
    // the waiting one, or other than the current or parked peer's.
    if (s.waiting_peer && s.waiting_peer->id != peer.id) return;
    if (differs_from_paired_id(s, peer.id)) return;
    // A second handle lets the watch peek after the socket itself has moved into the slot; without
    // one, the viewer is dropped.
    auto watch = peer.socket.duplicate();
    if (!watch) return;
    s.waiting_peer = std::move(peer);
    // Unlocked before watching, which holds this thread until the viewer leaves, stop is set or
    // the slot changes.
    guard.unlock();
    watch_parked_peer(s, *watch, serial);
}

void run_dialed_peer(std::shared_ptr<SenderState> state, Socket socket, std::string camera_id, std::uint64_t serial,
                     bool local, std::shared_ptr<std::atomic<bool>> done) {
    name_this_thread("camera-sender-dialed");
    SenderState& s = *state;
    std::string encoded_name;
    {
        std::lock_guard guard(s.lock);
        // The name is read under the lock; the handshake below runs without it.
        encoded_name = percent_encode(s.camera_name);
    }
    const HttpHeader headers[] = {{"corvantine-camera", std::move(encoded_name)}, {"corvantine-camera-id", camera_id}};
    // The camera is the WebSocket client even on this accepted socket. A failed or timed-out
    // handshake only skips admission.
    auto answer = ws_client_handshake(std::move(socket), "localhost", kIngestPath, kHandshakeTimeout, now_us(), headers);
    if (answer) admit_or_refuse(s, std::move(*answer), serial, local);
    {
        std::lock_guard guard(s.lock);
        // The tracked handle is dropped in every case. forget_dialed_socket also notifies
        // writer_wake, so stop's wait for an empty list can end.
        forget_dialed_socket(s, serial);
    }
    // Stored after every use of the state, so the listener may join this thread without waiting.
    done->store(true);
}

void join_finished(std::vector<DialedThread>& threads) {
    for (auto it = threads.begin(); it != threads.end();) {
        // Only threads that flagged done are joined, so the accept loop never blocks on a
        // handshake.
        if (it->done->load()) {
            it->thread.join();
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
}

void run_listener(std::shared_ptr<SenderState> state, std::string camera_id, std::uint16_t port, bool all_remote,
                  std::vector<DialedThread>* dialed) {
    name_this_thread("camera-sender-listen");
    SenderState& s = *state;
    for (;;) {
        {
            std::lock_guard guard(s.lock);
            if (s.stop) return;
        }
        // The socket is opened anew after each failure, so a port that is freed later is taken on
        // a following try.
        auto listener = listen_on(port);
        if (!listener) {
            // Each try waits its 250 ms (or less, for a stop): a port in use never makes a busy loop.
            std::unique_lock guard(s.lock);
            if (stopped_within(s, guard, kRetryWait)) return;
            continue;
        }
        for (;;) {
            join_finished(*dialed);
            auto readable = listener->wait_readable(kAcceptStepMs);
            // A readable value of false is a time-out: while nobody dials, stop is checked every
            // 250 ms.
            if (readable && !*readable) {
                std::lock_guard guard(s.lock);
                if (s.stop) return;
                continue;
            }
            Socket accepted;
            // An error from waiting leaves accepted invalid and is handled like a failed accept.
            // The listening socket is closed, and after the retry wait it is opened again.
            if (readable) accepted = Socket(::accept(listener->get(), nullptr, nullptr));
            if (!accepted.valid()) {
                listener->reset();
                std::unique_lock guard(s.lock);
                if (stopped_within(s, guard, kRetryWait)) return;
                break;
            }
            std::uint64_t serial = 0;
            {
                std::lock_guard guard(s.lock);
                if (s.stop) return;
                // With 8 handshakes tracked, a further connection is not upgraded.
                if (s.tracked_dialed.size() >= kMostDialedSockets) continue;  // closed before any upgrade
                auto second = accepted.duplicate();
                if (!second) continue;
                // The serial ties the tracked handle, the dialed thread and any waiting peer
                // together; it only counts up, and only under the lock.
                serial = s.next_serial++;
                s.tracked_dialed.push_back({serial, std::move(*second)});
            }
            // With all_remote every peer counts as remote, so each one passes the id checks and is
            // watched.
            const bool local = !all_remote && is_local_peer(accepted);
            auto done = std::make_shared<std::atomic<bool>>(false);
            try {
                dialed->push_back({serial, std::thread(run_dialed_peer, state, std::move(accepted), camera_id, serial,
                                                       local, done),
                                   done});
            } catch (const std::system_error&) {
                // If the thread cannot start, its tracked handle is forgotten so that stop's wait
                // does not count it.
                std::lock_guard guard(s.lock);
                forget_dialed_socket(s, serial);
            }
        }
    }
}

void run_hub_watch(std::shared_ptr<SenderState> state) {
    name_this_thread("camera-sender-hub-watch");
    SenderState& s = *state;
    milliseconds backoff = kHubWatchFirstBackoff;
    // Dialling is wanted only under four conditions together: a direct peer is live, no close
    // other than kCloseWithTessary is asked, nothing is handed over or dialed, and a hub address
    // is paired.
    const auto may_dial = [&] {
        return s.live == LiveConnection::direct &&
               (s.close_request.kind == CloseRequest::none ||
                (s.close_request.kind == CloseRequest::code && s.close_request.close_code == kCloseWithTessary)) &&
               !s.hub_handover && !s.dialed_peer && s.pairing.address.has_value();
    };
    std::unique_lock guard(s.lock);
    // The lock is held except while dialling. The inner wait rechecks on each notify and at least
    // once a second.
    for (;;) {
        while (!s.stop && !may_dial()) s.listener_wake.wait_for(guard, kStepWait);
        if (s.stop) return;
        // The target is copied so that the dial can run without the lock.
        const HubTarget target{*s.pairing.address, s.pairing.name, s.pairing.id};
        guard.unlock();
        auto answer =
            connect_hub("ws://" + target.address + std::string(kIngestPath), kHubWatchDialTimeout, now_us(), {});
        // The hub counts as paired only if it answers and check_hub_identity finds nothing against
        // the target.
        const bool paired = answer && !check_hub_identity(target, *answer);
        guard.lock();
        if (paired) {
            // Rechecked after the unlocked dial. If stop, the peer or the pairing changed, the
            // answer is dropped at the continue.
            if (!s.stop && may_dial() && hub_matches(target, s.pairing)) {
                s.dialed_peer = DialedHub{std::move(answer->socket), target, answer->hub_name};
                if (s.close_request.kind == CloseRequest::none) s.close_request = {CloseRequest::code, kCloseWithTessary};
                reject_pending_peers(s);
                s.writer_wake.notify_all();
                // retire_direct_peer returns unlocked, so the lock is taken again before the loop
                // goes on.
                retire_direct_peer(s, guard);
                backoff = kHubWatchFirstBackoff;
                guard.lock();
            }
            continue;  // a connection no longer wanted closes with the answer
        }
        if (answer) answer->socket.reset();
        const auto until = Clock::now() + backoff;
        // The backoff ends early on stop, when dialling is no longer wanted or when the pairing
        // changes; any other notify resumes waiting until the deadline.
        while (!s.stop && may_dial() && hub_matches(target, s.pairing)) {
            if (s.listener_wake.wait_until(guard, until) == std::cv_status::timeout) break;
        }
        // Doubles from 250 ms and holds at 2000 ms: 250, 500, 1000, 2000, 2000. It resets to 250
        // ms after a successful handover.
        backoff = std::min(backoff * 2, kHubWatchLongestBackoff);
    }
}

void run_announce(std::shared_ptr<SenderState> state, std::uint16_t port, std::string camera_id) {
    name_this_thread("camera-sender-announce");
    SenderState& s = *state;
    std::optional<ServiceAnnouncement> announcement;
    std::string announced_name;
    Clock::time_point retry_at{};  // a failed registration is tried again from here on
    std::unique_lock guard(s.lock);
    while (!s.stop) {
        const std::string name = s.camera_name;
        // Already registered under the current name: only recheck each second for a rename or
        // stop.
        if (announcement && announced_name == name) {
            s.listener_wake.wait_for(guard, kStepWait);
            continue;
        }
        // After a failure, no new try comes before retry_at; the thread still wakes each second to
        // see stop.
        if (Clock::now() < retry_at) {
            s.listener_wake.wait_until(guard, std::min(Clock::now() + kStepWait, retry_at));
            continue;
        }
        guard.unlock();
        // The old registration is dropped before registering again under the new name, both
        // outside the lock.
        announcement.reset();
        auto made = announce_service({kCameraServiceType, name, "id", camera_id, port, false});
        if (made) {
            announcement.emplace(std::move(made->first));
            announced_name = name;
        } else {
            retry_at = Clock::now() + kAnnounceRetry;
        }
        guard.lock();
    }
    guard.unlock();
    // On stop the registration is dropped outside the lock.
    announcement.reset();
}

}  // namespace

struct CameraListener::DialedThreads {
    std::vector<DialedThread> threads;
};

CameraListener::CameraListener(std::shared_ptr<SenderState> state, std::uint16_t port)
    : state_(std::move(state)), port_(port), dialed_(std::make_unique<DialedThreads>()) {}

Result<std::unique_ptr<CameraListener>, std::string> CameraListener::spawn(std::shared_ptr<SenderState> state,
                                                                         const SenderConfig& config, std::uint16_t port) {
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<CameraListener> listener(new CameraListener(state, port));
    const char* starting = "camera-sender-listen";
    try {
        // The listen thread gets a pointer into dialed_. stop joins that thread before clearing
        // the vector, so the pointer stays valid while it runs.
        listener->listen_ = std::thread(run_listener, state, config.camera_id, port, config.all_remote,
                                        &listener->dialed_->threads);
        // starting names the thread about to be started, for the error text.
        starting = "camera-sender-hub-watch";
        listener->hub_watch_ = std::thread(run_hub_watch, state);
        if (config.announce) {
            starting = "camera-sender-announce";
            listener->announce_ = std::thread(run_announce, state, port, config.camera_id);
        }
    } catch (const std::system_error& error) {
        {
            std::lock_guard guard(state->lock);
            // stop is set first, as CameraListener::stop expects, so that threads already started
            // end.
            state->stop = true;
        }
        listener->stop();
        return fail("could not start the " + std::string(starting) + " thread: " + std::string(error.what()));
    }
    return listener;
}

CameraListener::~CameraListener() { stop(); }

void CameraListener::stop() {
    if (!state_) return;
    SenderState& s = *state_;
    {
        std::lock_guard guard(s.lock);
        // Shutting each tracked handle ends the handshakes still running on dialed threads.
        for (const TrackedSocket& tracked : s.tracked_dialed) (void)tracked.handle.shutdown(SD_BOTH);
        // Resetting the slots cuts those peers' sockets, which also ends a peek that watches one
        // of them.
        s.parked_peer.reset();
        s.waiting_peer.reset();
        s.dialed_peer.reset();
        s.hub_handover.reset();
    }
    s.listener_wake.notify_all();
    // A connection of our own ends an accept that waits.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocketAddress wake;
    std::memcpy(&wake.storage, &address, sizeof address);
    wake.length = sizeof address;
    (void)Socket::connect(wake, kWakeConnectTimeout);
    // With stop set and the accept woken, the listener ends within one step, and the other two end
    // on the notify.
    for (std::thread* thread : {&listen_, &hub_watch_, &announce_}) {
        if (thread->joinable()) thread->join();
    }
    {
        std::unique_lock guard(s.lock);
        // Waits up to 2000 ms for every dialed thread to forget its socket; forget_dialed_socket
        // notifies writer_wake each time.
        s.writer_wake.wait_for(guard, kDialedGrace, [&] { return s.tracked_dialed.empty(); });
    }
    // Every dialed thread ends within its handshake's or peek's time-out once
    // `stop` is set; none is left to outlive the sender.
    for (DialedThread& dialed : dialed_->threads) {
        if (dialed.thread.joinable()) dialed.thread.join();
    }
    dialed_->threads.clear();
    state_.reset();
}

}  // namespace corvantine::protocol
