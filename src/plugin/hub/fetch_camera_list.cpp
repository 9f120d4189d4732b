#include "plugin/hub/fetch_camera_list.h"

#include <chrono>
#include <span>
#include <string_view>

#include "common/windows_error.h"
#include "plugin/hub/hub_address.h"
#include "plugin/hub/query.h"
#include "plugin/hub/refusal_text.h"
#include "protocol/wire/utf8.h"
#include "protocol/ws/read_within.h"
#include "protocol/ws/socket.h"

namespace corvantine::plugin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotAnswering = "Tessary is not answering: ";

std::string not_answering(const std::string& why) { return std::string(kNotAnswering) + why; }

// Everything until Tessary closes, within the deadline and the size limit. The
// deadline ends a wait as a read time-out would, with the same text. A cut
// (the socket shut down through the caller's duplicate) ends it within a slice.
Result<std::string, std::string> read_answer(const protocol::Socket& socket, Clock::time_point deadline) {
    const protocol::NonBlockingReads reads(socket);
    if (!reads.ok()) return fail(std::string(reads.failure().text));
    std::string answer;
    std::uint8_t buffer[16384];
    for (;;) {
        auto received = protocol::read_within(socket, buffer, deadline);
        if (!received) return fail(std::move(received.error().text));
        if (*received == 0) return answer;
        if (answer.size() + *received > kCameraListAnswerLimit) return fail(std::string(kCameraListTooLong));
        answer.append(reinterpret_cast<const char*>(buffer), *received);
    }
}

bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const protocol::Utf8Step step = protocol::utf8_step(text, at);
        if (!step.valid) return false;
        at += step.length;
    }
    return true;
}

}  // namespace

Result<CameraList, std::string> fetch_camera_list(const SourceSettings& settings) {
    return fetch_camera_list(settings, [](const protocol::Socket&) { return true; });
}

Result<CameraList, std::string> fetch_camera_list(const SourceSettings& settings, CameraListConnected connected) {
    return fetch_camera_list(settings, connected, kCameraListAnswerDeadline);
}

Result<CameraList, std::string> fetch_camera_list(const SourceSettings& settings, CameraListConnected connected,
                                                  std::chrono::milliseconds answer_deadline) {
    auto host_port = hub_host_port(settings);
    if (!host_port) return fail(std::move(host_port.error()));
    auto key_header = camera_key_header(settings);
    if (!key_header) return fail(std::move(key_header.error()));
    const std::string query = query_string(camera_list_query(settings));

    // Resolving counts against the connect's time-out; every address is tried.
    const auto connect_deadline = Clock::now() + std::chrono::milliseconds(kCameraListConnectTimeoutMs);
    auto addresses = protocol::resolve_host_port(*host_port, connect_deadline);
    if (!addresses) return fail(not_answering(addresses.error().text));
    if (addresses->empty()) return fail(not_answering(*host_port + " did not resolve"));
    auto socket = protocol::Socket::connect_any(*addresses, connect_deadline);
    if (!socket) return fail(not_answering(socket.error().text));
    if (!connected(*socket)) return fail(std::string(kCameraListCut));
    const auto deadline = Clock::now() + answer_deadline;
    if (auto set = socket->set_read_timeout(answer_deadline); !set) {
        return fail(not_answering(set.error().text));
    }

    std::string request = "GET " + std::string(kCameraListPath) + query + " HTTP/1.1\r\nHost: " + *host_port + "\r\n";
    if (*key_header) request += (*key_header)->first + ": " + (*key_header)->second + "\r\n";
    request += "Connection: close\r\n\r\n";
    const auto bytes = std::as_bytes(std::span(request));
    if (auto sent = socket->write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); !sent) {
        return fail(not_answering(sent.error().text));
    }

    auto answer = read_answer(*socket, deadline);
    if (!answer) return fail(answer.error() == kCameraListTooLong ? answer.error() : not_answering(answer.error()));
    return read_camera_list_answer(*answer);
}

std::optional<std::string_view> camera_list_refusal(std::string_view failure) {
    static const std::string prefix = refusal_text("");
    if (!failure.starts_with(prefix)) return std::nullopt;
    return failure.substr(prefix.size());
}

std::string_view camera_list_failure_cause(std::string_view failure) {
    return failure.starts_with(kNotAnswering) ? failure.substr(kNotAnswering.size()) : failure;
}

Result<CameraList, std::string> read_camera_list_answer(std::string_view answer) {
    if (!is_utf8(answer)) return fail(not_answering("stream did not contain valid UTF-8"));
    const std::size_t blank = answer.find("\r\n\r\n");
    if (blank == std::string_view::npos) return fail(std::string("Tessary's answer was cut short"));
    const std::string_view head = answer.substr(0, blank);
    if (!head.starts_with("HTTP/1.1 200")) {
        std::string_view line = head.substr(0, head.find('\n'));
        if (line.ends_with('\r')) line.remove_suffix(1);
        return fail(refusal_text(line));
    }
    return parse_camera_list(answer.substr(blank + 4));
}

}  // namespace corvantine::plugin
