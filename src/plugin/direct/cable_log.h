#pragma once
// The cable follower's lines on their way to OBS's log. Repeats of one line
// are damped (LogDamper); beyond that, each shape of line (phones plugged in,
// phones unplugged, phones not followed, the service's end, a phone's failure)
// shows at most 10 lines a second, whatever the serial numbers in them, and
// the rest are counted and shown as one "USB: {N} more ... (not logged)" line
// at most once a second. A service that reports thousands of phones, each gone
// before the next comes, so writes a few lines a second.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "plugin/lib/log_damper.h"

namespace corvantine::plugin {

// The lines of one shape shown in a second.
inline constexpr std::size_t kCableLinesEachSecond = 10;

class CableLog {
public:
    using Sink = std::function<void(std::string_view line)>;

    explicit CableLog(Sink sink);
    ~CableLog();
    CableLog(const CableLog&) = delete;
    CableLog& operator=(const CableLog&) = delete;

    // now_us: any steadily rising clock in microseconds.
    void log(std::string_view line, std::uint64_t now_us);
    // Shows what is still counted (the follower's end).
    void flush();

private:
    enum Shape : std::uint8_t { plugged, unplugged, not_followed, service, phone, shapes };
    // The second of one shape under way.
    struct Second {
        bool begun = false;
        std::uint64_t start_us = 0;
        std::size_t shown = 0;
        std::uint64_t not_logged = 0;
    };

    void pass(std::string_view line);
    void show_not_logged(Shape shape);
    void settle();

    Sink sink_;
    std::uint64_t now_us_ = 0;
    std::array<Second, shapes> seconds_{};
    LogDamper damper_;
};

}  // namespace corvantine::plugin
