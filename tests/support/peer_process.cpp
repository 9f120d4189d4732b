#include "support/peer_process.h"

namespace corvantine::test {

bool PeerProcess::write_line(const std::string& line) {
    return with_input_ && child_.write(line + '\n');
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (child_.read(pending_, left) != ChildProcess::Read::Data) return std::nullopt;
    }
}

}  // namespace corvantine::test
