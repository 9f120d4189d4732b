#pragma once
// Where a watch's timing log goes: a new file in the module's configuration
// folder, named from the watch's name and a counter, never an existing one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "plugin/source/timing_log.h"

namespace corvantine::plugin {

using TimingLogCounter = unsigned __int128;

inline constexpr std::size_t kTimingLogNameBytes = 64;

// The watch's name as a file name part: it comes from Tessary or the settings, so
// anything but ASCII letters, digits, '-', '_' and '.' becomes '_' (one per
// character), a name of dots only or none at all becomes "camera", and it is cut
// to 64 bytes. It can never leave the folder or name a device.
std::string timing_log_name(std::string_view watch_name);

// The counter's decimal digits.
std::string counter_text(TimingLogCounter counter);

// Milliseconds since 1970 on the system clock; 0 before it.
TimingLogCounter timing_log_counter_now();

struct CreatedTimingLog {
    FileHandle file;
    std::string path;  // UTF-8
    TimingLogCounter counter = 0;  // the one the name carries
};

// Creates "{name}-{counter}-frames.csv" in the folder exclusively, raising the
// counter past every name that exists. The error is the system's text.
Result<CreatedTimingLog, std::string> create_timing_log(const std::string& folder, std::string_view name,
                                                        TimingLogCounter counter);

// The first stream configuration's log: the folder with its parents, a file
// counted from the clock and the header line. A failure is logged and gives none.
std::optional<TimingLog> open_timing_log(const std::string& folder, std::string_view name);

}  // namespace corvantine::plugin
