#pragma once
// The optional CSV file of a watch with one line per video frame, written
// through a buffer so that frames cost no file write of their own.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/source/frame_timing.h"

namespace corvantine::plugin {

inline constexpr const char* kTimingLogHeader =
    "epoch,seq,keyframe,bytes,capture_us,recv_us,decoded_us,due_us,shown_us,obs_frame_us";

// An owned file handle, closed when dropped.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    FileHandle(FileHandle&& other) noexcept : handle_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    HANDLE get() const { return handle_; }
    HANDLE release();
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class TimingLog {
public:
    static constexpr std::size_t kBufferBytes = 8192;
    static constexpr std::uint64_t kFlushIntervalUs = 1'000'000;

    explicit TimingLog(FileHandle file);
    TimingLog(TimingLog&&) noexcept = default;
    TimingLog& operator=(TimingLog&&) noexcept = default;
    // Writes out what the buffer holds.
    ~TimingLog();

    // Through the buffer, which writes itself out when the text does not fit.
    void write(std::string_view text);
    // Writes the buffer to the file; a failure loses its bytes and is not reported.
    void flush();

    std::uint64_t last_flush_us = 0;
    bool lines_written = false;  // since the last stream configuration

private:
    void write_out(std::string_view bytes);

    FileHandle file_;
    std::string buffer_;
};

// One line for the frame; shown times are empty for a picture that was not shown.
void write_timing_line(std::optional<TimingLog>& log, const FrameTiming& timing,
                       const std::optional<ShownTimes>& shown);

// Once a turn: writes the buffer out when a second has passed since the last time.
void flush_timing_log_if_due(std::optional<TimingLog>& log, std::uint64_t now_us);

// At a later stream configuration: an empty line ends the old stream's block, if it has lines.
void end_timing_block(std::optional<TimingLog>& log);

}  // namespace corvantine::plugin
