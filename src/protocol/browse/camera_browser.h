#pragma once
// Finds the cameras that announce themselves by DNS-SD and keeps the list of
// them. One thread, "camera-browse", browses the service type, resolves every
// instance it hears of, resolves them all again every refresh, and publishes the
// list after every change; the DNS-SD callbacks only hand it events.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "protocol/browse/browse_event.h"
#include "protocol/browse/browsed_camera.h"
#include "protocol/ws/io_error.h"

namespace corvantine::protocol {

// The browser's periods. Tests shorten the refresh; the module keeps these.
struct BrowseTiming {
    std::chrono::milliseconds refresh{30000};     // every instance resolved again
    std::chrono::milliseconds retry{2000};        // a new browse after one ended
    std::chrono::milliseconds stop_grace{2000};   // for outstanding requests to end at stop
};

class CameraBrowser {
public:
    // Returns once Windows took the first browse, or with its refusal.
    static Result<CameraBrowser, IoError> start(std::string service_type, BrowseTiming timing = {});

    CameraBrowser(CameraBrowser&&) noexcept = default;
    CameraBrowser& operator=(CameraBrowser&& other) noexcept;
    ~CameraBrowser();

    // A copy of the published list: empty before the first publication and after stop.
    std::vector<BrowsedCamera> cameras() const;

    // Ends browsing and waits for the thread. Requests Windows does not end
    // within the grace are given up, and the module is pinned for their callbacks.
    void stop();

    struct SharedList {
        mutable std::mutex lock;
        std::vector<BrowsedCamera> cameras;
    };

private:
    CameraBrowser(BrowseEvents::Sender events, std::thread thread, std::shared_ptr<SharedList> list)
        : events_(std::move(events)), thread_(std::move(thread)), list_(std::move(list)) {}

    BrowseEvents::Sender events_;
    std::thread thread_;
    std::shared_ptr<SharedList> list_;
};

}  // namespace corvantine::protocol
