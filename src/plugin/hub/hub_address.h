#pragma once
// Where Tessary is, and the header that carries the user's camera key.

#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "plugin/lib/settings.h"

namespace corvantine::plugin {

// Tessary on this computer, when the source names no hub.
inline constexpr const char* kDefaultHubHostPort = "127.0.0.1:1432";
inline constexpr const char* kCameraKeyHeader = "x-corvantine-camera-key";

// The hub setting as "host:port": empty means this computer; otherwise a base
// URL "http://host:port" with at most one trailing "/". A port given as a
// number must be 1 to 65535; any other port is left to the resolver.
Result<std::string, std::string> hub_host_port(const SourceSettings& settings);

// Nothing when no key is set. The key goes out unchanged, so it must hold no
// control character that could end the header line early.
Result<std::optional<std::pair<std::string, std::string>>, std::string> camera_key_header(
    const SourceSettings& settings);

// `text` between double quotes, with backslash, quote and control characters escaped.
std::string quoted_literal(const std::string& text);

}  // namespace corvantine::plugin
