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

std::optional<nlohmann::json> next_event(PeerProcess& peer, const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout, std::vector<nlohmann::json>* seen) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const auto line = peer.read_line(left);
        if (!line) return std::nullopt;
        nlohmann::json record = nlohmann::json::parse(*line, nullptr, false);
        if (record.is_discarded()) continue;
        if (seen != nullptr) seen->push_back(record);
        if (match(record)) return record;
    }
}

std::optional<nlohmann::json> next_event(PeerProcess& peer, const std::string& event,
                                         std::chrono::milliseconds timeout) {
    const auto named = [&](const nlohmann::json& record) {
        return record.contains("event") && record["event"] == event;
    };
    return next_event(peer, named, timeout);
}

}  // namespace corvantine::test
