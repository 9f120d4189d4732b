#pragma once
// Query strings and the WebSocket addresses of Tessary's watch paths.

#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "plugin/lib/settings.h"

namespace corvantine::plugin {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "?k=v&k=v" with each value percent-encoded over its UTF-8 bytes; empty for no pairs.
std::string query_string(const QueryPairs& pairs);

// The camera source's watch address: by role (with meet, day and platform) or
// by camera id, with sound=1 last when the source plays sound.
Result<std::string, std::string> watch_url(const SourceSettings& settings, bool sound);

// The replay source's address, at speed 1.
Result<std::string, std::string> replay_watch_url(const SourceSettings& settings);

// The camera list's query: meet, day and platform when all are set; the meet
// alone when a key is set and day or platform is not; otherwise none.
QueryPairs camera_list_query(const SourceSettings& settings);

}  // namespace corvantine::plugin
