#include "plugin/source/timing_log.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace corvantine::plugin {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        FileHandle old(release());
        handle_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (*this) CloseHandle(handle_);
}

HANDLE FileHandle::release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

TimingLog::TimingLog(FileHandle file) : file_(std::move(file)) { buffer_.reserve(kBufferBytes); }

TimingLog::~TimingLog() { flush(); }

void TimingLog::write(std::string_view text) {
    if (buffer_.size() + text.size() > kBufferBytes) flush();
    if (text.size() >= kBufferBytes) {
        write_out(text);
        return;
    }
    buffer_.append(text);
}

void TimingLog::flush() {
    if (buffer_.empty()) return;
    write_out(buffer_);
    buffer_.clear();
}

void TimingLog::write_out(std::string_view bytes) {
    if (!file_) return;
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

namespace {

// Ten numbers of at most 20 digits, their commas and the line feed.
constexpr std::size_t kLongestLine = 10 * 20 + 10;

char* put_number(char* at, std::uint64_t value) { return std::to_chars(at, at + 20, value).ptr; }

}  // namespace

void write_timing_line(std::optional<TimingLog>& log, const FrameTiming& timing,
                       const std::optional<ShownTimes>& shown) {
    if (!log) return;
    char line[kLongestLine];
    char* at = line;
    for (const std::uint64_t value : {std::uint64_t{timing.epoch}, std::uint64_t{timing.seq},
                                      std::uint64_t{timing.keyframe ? 1u : 0u}, timing.bytes, timing.capture_us,
                                      timing.recv_us, timing.decoded_us, timing.due_us}) {
        at = put_number(at, value);
        *at++ = ',';
    }
    if (shown) {
        at = put_number(at, shown->shown_us);
        *at++ = ',';
        at = put_number(at, shown->obs_frame_us);
    } else {
        *at++ = ',';
    }
    *at++ = '\n';
    log->write(std::string_view(line, static_cast<std::size_t>(at - line)));
    log->lines_written = true;
}

void flush_timing_log_if_due(std::optional<TimingLog>& log, std::uint64_t now_us) {
    if (!log || now_us < log->last_flush_us + TimingLog::kFlushIntervalUs) return;
    log->flush();
    log->last_flush_us = now_us;
}

void end_timing_block(std::optional<TimingLog>& log) {
    if (!log || !log->lines_written) return;
    log->write("\n");
    log->lines_written = false;
}

}  // namespace corvantine::plugin
