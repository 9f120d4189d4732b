// A camera's upgrade request head. The first byte picks the test:
// - even: the rest is a head as read off the socket; when the parser takes it,
//   the request built back from what it read must parse to the same path, key
//   and camera identity;
// - odd: the rest gives a path, a key and a camera name and id, a request is
//   built with them and parsed back, and each must come back as it went in.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire/utf8.h"
#include "protocol/ws/http_head.h"
#include "protocol/ws/percent_coding.h"
#include "protocol/ws/ws_handshake.h"

namespace {

using namespace corvantine::protocol;

void require(bool holds) {
    if (!holds) std::abort();
}

// What the head reader hands over: everything up to the blank line, within
// the limit, as UTF-8.
std::optional<std::string> as_read(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 > kMaxHeadBytes + 1) return std::nullopt;
    return utf8_lossy(bytes.substr(0, end + 4));
}

std::string build(const std::string& path, const std::string& key, const std::optional<PeerIdentity>& camera) {
    std::vector<HttpHeader> headers;
    if (camera) {
        headers.emplace_back("corvantine-camera", percent_encode(camera->name));
        headers.emplace_back("corvantine-camera-id", camera->id);
    }
    return build_upgrade_request("192.168.1.20:1432", path, key, headers);
}

bool same_camera(const std::optional<PeerIdentity>& a, const std::optional<PeerIdentity>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->name == b->name && a->id == b->id);
}

// Splits the fuzz bytes into fields at 0xFF bytes.
std::vector<std::string> fields(std::string_view bytes, std::size_t n) {
    std::vector<std::string> out(n);
    std::size_t i = 0;
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) == 0xFF && i + 1 < n) {
            ++i;
            continue;
        }
        out[i].push_back(c);
    }
    return out;
}

// A header value as a sender writes it: printable, with no space at either end.
std::string token(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out.push_back(static_cast<char>(0x21 + c % 94));
    return out;
}

void round_trip_raw(std::string_view bytes) {
    const auto head = as_read(bytes);
    if (!head) return;
    auto request = parse_upgrade_request(*head);
    if (!request) {
        require(!request.error().text.empty());
        return;
    }
    const std::string built = build(request->path, request->key, request->camera);
    // A name percent-encoded may grow past the limit.
    if (built.size() > kMaxHeadBytes + 1) return;
    // Read from one line each, the fields hold no line feed, so no blank line comes early.
    const auto again_head = as_read(built);
    require(again_head.has_value() && again_head->size() == built.size());
    auto again = parse_upgrade_request(*again_head);
    require(again.has_value());
    require(again->path == request->path && again->key == request->key);
    require(same_camera(again->camera, request->camera));
}

void round_trip_built(std::string_view bytes) {
    const auto parts = fields(bytes, 5);
    // A path as a hub address gives it: UTF-8, one line.
    std::string path = "/";
    for (char c : utf8_lossy(parts[0]))
        if (c != '\r' && c != '\n') path.push_back(c);
    const std::string key = token(parts[1]);
    std::optional<PeerIdentity> camera;
    if (!parts[4].empty() && parts[4][0] & 1) camera = PeerIdentity{parts[2], token(parts[3])};
    if (path.size() + key.size() + (camera ? 3 * camera->name.size() + camera->id.size() : 0) > 4096) return;

    const std::string built = build(path, key, camera);
    const auto head = as_read(built);
    // The request is its own head, whole.
    require(head.has_value() && head->size() == built.size());
    auto request = parse_upgrade_request(*head);
    require(request.has_value());
    require(request->path == path && request->key == key);
    // Names travel percent-encoded and come back as UTF-8.
    if (camera) camera->name = utf8_lossy(camera->name);
    require(same_camera(request->camera, camera));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        round_trip_built(rest);
    } else {
        round_trip_raw(rest);
    }
    return 0;
}
