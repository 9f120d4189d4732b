#pragma once
// The handle of one camera stream to a hub: what the owner gives it, and the
// thread that delivers it. Every operation takes the state's lock for its whole
// work, so they may come from any thread; none fails.

#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "protocol/sender/listen/camera_listener.h"
#include "protocol/sender/sender_state.h"
#include "protocol/sender/sender_types.h"

namespace corvantine::protocol {

class CameraSender {
public:
    // Starts the direct-mode listener when the configuration gives a listen
    // port, then the sender's thread. A loss pattern that cannot be used and a
    // thread the system will not start are refused with their text.
    static Result<CameraSender, std::string> spawn(SenderConfig config);

    CameraSender(CameraSender&&) noexcept = default;
    CameraSender& operator=(CameraSender&& other) noexcept;
    ~CameraSender() { stop(); }

    void set_report_extras(const ReportExtras& extras);
    void set_video_format(const VideoFormat& format);
    void set_stream_config(StreamConfig config);
    void push_frame(const OutgoingFrame& frame);
    void set_hub_pairing(HubPairing pairing);
    void set_name(const std::string& name);
    SenderStatus status();
    // The same, written over `out`: a caller that keeps its record reads it
    // without allocating while the texts do not grow.
    void status(SenderStatus& out);

    // Ends a live connection with a Close 1000 once its queue is sent, or cuts it
    // after 250 ms, then joins the thread and stops the listener. Safe to call twice.
    void stop();

private:
    CameraSender() = default;

    std::shared_ptr<SenderState> state_;
    std::thread thread_;
    std::unique_ptr<CameraListener> listener_;
};

}  // namespace corvantine::protocol
