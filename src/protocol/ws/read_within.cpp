#include "protocol/ws/read_within.h"

#include <algorithm>

namespace corvantine::protocol {

NonBlockingReads::NonBlockingReads(const Socket& socket) : socket_(socket) {
    auto set = socket_.set_nonblocking(true);
    ok_ = static_cast<bool>(set);
    if (!ok_) failure_ = std::move(set).error();
}

NonBlockingReads::~NonBlockingReads() {
    // A socket that cannot be made blocking again fails its next blocking call itself.
    if (ok_) static_cast<void>(socket_.set_nonblocking(false));
}

Result<std::size_t, IoError> read_within(const Socket& socket, std::span<std::uint8_t> into,
                                         std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        auto got = socket.read(into);
        if (got) return got;
        const IoErrorKind kind = got.error().kind;
        if (kind != IoErrorKind::WouldBlock && kind != IoErrorKind::Interrupted) return got;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return fail(IoError::os(WSAETIMEDOUT));
        const auto slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1),
                                      kCutNoticeSlice);
        auto ready = socket.wait_readable(static_cast<int>(slice.count()));
        if (!ready) return fail(std::move(ready).error());
    }
}

}  // namespace corvantine::protocol
