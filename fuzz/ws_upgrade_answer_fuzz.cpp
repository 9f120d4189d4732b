// A hub's or an OBS's answer head through the client's checks. The first byte
// picks the test:
// - even: the rest is a head as read off the socket, checked against the key
//   the seeds' accept values answer; an answer the checks take, written back
//   by the server's writer with the identity they read, must be taken again
//   with the same identity;
// - odd: the rest gives a key, an OBS name and id and a hub name and id; the
//   server's writer answers with them through a socket, the head is read off
//   the other end, and the checks must give back each as it went in (an OBS id
//   that is not 32 lower-case hex digits is refused instead).

#include <chrono>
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
#include "support/socket_pair.h"

namespace {

using namespace corvantine::protocol;
using corvantine::fail;
using corvantine::Result;

constexpr std::string_view kSeedKey = "dGhlIHNhbXBsZSBub25jZQ==";

void require(bool holds) {
    if (!holds) std::abort();
}

// One connection for every input: each answer written is read whole before the next.
std::pair<Socket, Socket>& connection() {
    static auto pair = corvantine::fuzz::socket_pair();
    return pair;
}

std::vector<HttpHeader> identity_headers(const AnswerIdentity& identity) {
    std::vector<HttpHeader> headers;
    if (identity.obs) {
        headers.emplace_back("corvantine-obs", percent_encode(identity.obs->name));
        headers.emplace_back("corvantine-obs-id", identity.obs->id);
    }
    if (identity.hub_name) headers.emplace_back("corvantine-hub", *identity.hub_name);
    if (identity.hub_id) headers.emplace_back("corvantine-hub-id", *identity.hub_id);
    return headers;
}

bool holds_line_break(const std::vector<HttpHeader>& headers) {
    for (const auto& [name, value] : headers)
        if (value.find_first_of("\r\n") != std::string::npos) return true;
    return false;
}

// The writer's answer as the client reads it, or the writer's refusal.
Result<std::string, IoError> write_and_read(std::string_view key, const std::vector<HttpHeader>& headers) {
    auto& [reader, writer] = connection();
    if (auto sent = send_ws_upgrade_answer(writer, key, headers); !sent) return fail(std::move(sent).error());
    return read_http_head(reader, std::chrono::seconds(10), "the hub's handshake response is too long");
}

bool same_identity(const AnswerIdentity& a, const AnswerIdentity& b) {
    if (a.obs.has_value() != b.obs.has_value()) return false;
    if (a.obs && (a.obs->name != b.obs->name || a.obs->id != b.obs->id)) return false;
    return a.hub_name == b.hub_name && a.hub_id == b.hub_id;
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

// 32 lower-case hex digits from the bytes, or the bytes themselves as a token.
std::string obs_id(const std::string& bytes) {
    if (bytes.empty() || bytes[0] & 1) return token(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 0; i < 32; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i / 2 % bytes.size()]);
        id.push_back(kHex[byte >> (i % 2 * 4) & 15]);
    }
    return id;
}

void round_trip_raw(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 > kMaxHeadBytes + 1) return;
    const std::string head = utf8_lossy(bytes.substr(0, end + 4));
    auto identity = check_upgrade_answer(head, kSeedKey);
    if (!identity) {
        require(!identity.error().text.empty());
        return;
    }
    require(!identity->obs || is_valid_id(identity->obs->id));
    const auto headers = identity_headers(*identity);
    // Under the limit it came in; a name percent-encoded may grow past it.
    std::size_t length = 200;
    for (const auto& [name, value] : headers) length += name.size() + value.size() + 4;
    if (length > kMaxHeadBytes) return;
    auto again_head = write_and_read(kSeedKey, headers);
    if (!again_head) {
        // Read from one line each, a value can hold a carriage return, which the writer refuses.
        require(again_head.error().text == "a header holds a line break" && holds_line_break(headers));
        return;
    }
    auto again = check_upgrade_answer(*again_head, kSeedKey);
    require(again.has_value() && same_identity(*again, *identity));
}

void round_trip_built(std::string_view bytes) {
    const auto parts = fields(bytes, 6);
    const std::string key = token(parts[0]);
    AnswerIdentity identity;
    const unsigned char present = parts[5].empty() ? 0 : static_cast<unsigned char>(parts[5][0]);
    if (present & 1) identity.obs = PeerIdentity{parts[1], obs_id(parts[2])};
    if (present & 2) identity.hub_name = token(parts[3]);
    if (present & 4) identity.hub_id = token(parts[4]);
    if (key.size() + 3 * parts[1].size() + parts[2].size() + parts[3].size() + parts[4].size() > 4096) return;

    auto head = write_and_read(key, identity_headers(identity));
    require(head.has_value());
    auto answer = check_upgrade_answer(*head, key);
    if (identity.obs && !is_valid_id(identity.obs->id)) {
        require(!answer && answer.error().text == "the OBS gave no valid id");
        return;
    }
    require(answer.has_value());
    // Names travel percent-encoded and come back as UTF-8.
    if (identity.obs) identity.obs->name = utf8_lossy(identity.obs->name);
    require(same_identity(*answer, identity));
    // Another key's accept value is refused.
    require(!check_upgrade_answer(*head, key + "x"));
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
