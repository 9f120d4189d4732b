#include "protocol/ws/ws_handshake.h"

#include "protocol/ws/base64.h"
#include "protocol/ws/percent_coding.h"
#include "protocol/ws/sha1.h"

namespace corvantine::protocol {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kRefusedPrefix = "the hub refused the camera: ";

IoError invalid_handshake(std::string text) { return IoError{IoErrorKind::InvalidData, std::move(text)}; }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string ws_accept_value(std::string_view key) {
    std::string input(key);
    input.append(kAcceptGuid);
    const auto digest = sha1(bytes_of(input));
    return base64_encode(digest);
}

std::string ws_key_from_seed(std::uint64_t seed) {
    std::uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) bytes[i] = bytes[i + 8] = static_cast<std::uint8_t>(seed >> (8 * i));
    return base64_encode(bytes);
}

std::string build_upgrade_request(std::string_view host, std::string_view path, std::string_view key,
                                  std::span<const HttpHeader> extra_headers) {
    std::string request;
    request.append("GET ").append(path).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(host).append("\r\n");
    request.append("Upgrade: websocket\r\n");
    request.append("Connection: Upgrade\r\n");
    request.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
    request.append("Sec-WebSocket-Version: 13\r\n");
    for (const auto& [name, value] : extra_headers) request.append(name).append(": ").append(value).append("\r\n");
    request.append("\r\n");
    return request;
}

Result<AnswerIdentity, IoError> check_upgrade_answer(std::string_view head, std::string_view key) {
    const std::string_view status = head.substr(0, head.find('\r'));
    if (status.size() < 12 || status.substr(0, 12) != "HTTP/1.1 101" || (status.size() > 12 && status[12] != ' ')) {
        return fail(IoError{IoErrorKind::ConnectionRefused, std::string(kRefusedPrefix) + std::string(status)});
    }
    const auto upgrade = find_header(head, "Upgrade");
    const auto connection = find_header(head, "Connection");
    const auto accept = find_header(head, "Sec-WebSocket-Accept");
    if (!upgrade || !upgrade_is_websocket(*upgrade) || !connection || !connection_has_upgrade(*connection) ||
        !accept || *accept != ws_accept_value(key)) {
        return fail(invalid_handshake("the hub's answer is not a WebSocket's"));
    }
    AnswerIdentity identity;
    const auto obs = find_header(head, "corvantine-obs");
    const auto obs_id = find_header(head, "corvantine-obs-id");
    if (obs || obs_id) {
        if (!obs || !obs_id || !is_valid_id(*obs_id)) return fail(invalid_handshake("the OBS gave no valid id"));
        identity.obs = PeerIdentity{percent_decode(*obs), std::string(*obs_id)};
    }
    if (const auto name = find_header(head, "corvantine-hub")) identity.hub_name = std::string(*name);
    if (const auto id = find_header(head, "corvantine-hub-id")) identity.hub_id = std::string(*id);
    return identity;
}

std::optional<std::string_view> refused_status_line(const IoError& error) {
    // The system's own refusal of a connection carries its code and its own text.
    if (error.kind != IoErrorKind::ConnectionRefused || error.os_code != 0) return std::nullopt;
    const std::string_view text = error.text;
    if (!text.starts_with(kRefusedPrefix)) return std::nullopt;
    return text.substr(kRefusedPrefix.size());
}

Result<UpgradeRequest, IoError> parse_upgrade_request(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kGet = "GET ";
    constexpr std::string_view kVersion = " HTTP/1.1";
    if (line.size() < kGet.size() + kVersion.size() || line.substr(0, kGet.size()) != kGet ||
        line.substr(line.size() - kVersion.size()) != kVersion) {
        return fail(invalid_handshake("the camera did not ask for a WebSocket"));
    }
    UpgradeRequest request;
    request.path = std::string(line.substr(kGet.size(), line.size() - kGet.size() - kVersion.size()));
    const auto key = find_header(head, "Sec-WebSocket-Key");
    if (!key) return fail(invalid_handshake("the camera's request has no Sec-WebSocket-Key"));
    request.key = std::string(*key);
    const auto camera = find_header(head, "corvantine-camera");
    const auto camera_id = find_header(head, "corvantine-camera-id");
    if (camera && camera_id) request.camera = PeerIdentity{percent_decode(*camera), std::string(*camera_id)};
    return request;
}

Result<UpgradeAnswer, IoError> connect_hub(std::string_view url, std::chrono::milliseconds timeout,
                                           std::uint64_t key_seed, std::span<const HttpHeader> extra_headers) {
    constexpr std::string_view kScheme = "ws://";
    if (url.substr(0, kScheme.size()) != kScheme) {
        return fail(invalid_handshake("the hub address must start with ws://"));
    }
    const std::string_view rest = url.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    // Resolving and connecting share one deadline; every address is tried.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto addresses = resolve_host_port(authority, deadline);
    if (!addresses) return fail(std::move(addresses).error());
    if (addresses->empty()) return fail(invalid_handshake("the hub address did not resolve"));
    auto socket = Socket::connect_any(*addresses, deadline);
    if (!socket) return fail(std::move(socket).error());
    return ws_client_handshake(std::move(*socket), authority, path, timeout, key_seed, extra_headers);
}

Result<UpgradeAnswer, IoError> ws_client_handshake(Socket socket, std::string_view host, std::string_view path,
                                                   std::chrono::milliseconds timeout, std::uint64_t key_seed,
                                                   std::span<const HttpHeader> extra_headers) {
    if (auto checked = check_header_line_breaks(extra_headers); !checked) return fail(std::move(checked).error());
    if (auto set = socket.set_write_timeout(timeout); !set) return fail(std::move(set).error());
    const std::string key = ws_key_from_seed(key_seed);
    const std::string request = build_upgrade_request(host, path, key, extra_headers);
    if (auto written = socket.write_all(bytes_of(request)); !written) return fail(std::move(written).error());
    auto head = read_http_head(socket, timeout, "the hub's handshake response is too long");
    if (!head) return fail(std::move(head).error());
    auto identity = check_upgrade_answer(*head, key);
    if (!identity) return fail(std::move(identity).error());
    UpgradeAnswer answer;
    static_cast<AnswerIdentity&>(answer) = std::move(*identity);
    answer.socket = std::move(socket);
    return answer;
}

Result<UpgradeRequest, IoError> read_ws_upgrade_request(const Socket& stream, std::chrono::milliseconds timeout) {
    auto head = read_http_head(stream, timeout, "the camera's request is too long");
    if (!head) return fail(std::move(head).error());
    return parse_upgrade_request(*head);
}

Result<void, IoError> send_ws_upgrade_answer(const Socket& stream, std::string_view request_key,
                                             std::span<const HttpHeader> extra_headers) {
    if (auto checked = check_header_line_breaks(extra_headers); !checked) return fail(std::move(checked).error());
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    answer.append("Sec-WebSocket-Accept: ").append(ws_accept_value(request_key)).append("\r\n");
    for (const auto& [name, value] : extra_headers) answer.append(name).append(": ").append(value).append("\r\n");
    answer.append("\r\n");
    return stream.write_all(bytes_of(answer));
}

}  // namespace corvantine::protocol
