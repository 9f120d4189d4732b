#pragma once
// Receives that notice a shutdown made through another handle of the socket.
// Windows wakes no receive or poll already waiting when the socket is shut
// down elsewhere; only a receive begun after the shutdown fails. So these
// receives never block: they wait for data in short slices and receive again
// after each, and a cut is noticed within one slice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "protocol/ws/io_error.h"
#include "protocol/ws/socket.h"

namespace corvantine::protocol {

// The longest a cut waits to be noticed.
inline constexpr std::chrono::milliseconds kCutNoticeSlice{50};

// Makes the socket non-blocking for its life and blocking again at its end.
class NonBlockingReads {
public:
    explicit NonBlockingReads(const Socket& socket);
    ~NonBlockingReads();
    NonBlockingReads(const NonBlockingReads&) = delete;
    NonBlockingReads& operator=(const NonBlockingReads&) = delete;

    // False when the mode could not be set; the error is then in `failure`.
    bool ok() const { return ok_; }
    const IoError& failure() const { return failure_; }

private:
    const Socket& socket_;
    bool ok_ = false;
    IoError failure_;
};

// One receive into `into` on a non-blocking socket, waiting until the deadline
// for data (or the end) to come; the system's time-out error after it.
Result<std::size_t, IoError> read_within(const Socket& socket, std::span<std::uint8_t> into,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace corvantine::protocol
