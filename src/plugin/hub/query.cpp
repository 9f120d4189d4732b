#include "plugin/hub/query.h"

#include "plugin/hub/hub_address.h"
#include "protocol/ws/percent_coding.h"

namespace corvantine::plugin {

namespace {

Result<std::string, std::string> ws_url(const SourceSettings& settings, const char* path, const QueryPairs& query) {
    auto host_port = hub_host_port(settings);
    if (!host_port) return fail(std::move(host_port.error()));
    return "ws://" + *host_port + path + query_string(query);
}

}  // namespace

std::string query_string(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        out += out.empty() ? '?' : '&';
        out += key;
        out += '=';
        out += protocol::percent_encode(value);
    }
    return out;
}

Result<std::string, std::string> watch_url(const SourceSettings& s, bool sound) {
    QueryPairs query;
    if (!s.role.empty()) {
        if (s.meet.empty() || s.day.empty() || s.platform.empty()) {
            return fail(std::string("the role has no meet, Day, and Platform"));
        }
        query = {{"meetId", s.meet}, {"dayId", s.day}, {"platformId", s.platform}, {"role", s.role}};
    } else if (!s.camera.empty()) {
        query = {{"camera", s.camera}};
        if (!s.key.empty() && !s.meet.empty()) query.emplace_back("meetId", s.meet);
    } else {
        return fail(std::string("no camera chosen"));
    }
    if (sound) query.emplace_back("sound", "1");
    return ws_url(s, "/local/camera/v1/watch", query);
}

Result<std::string, std::string> replay_watch_url(const SourceSettings& s) {
    if (s.meet.empty() || s.platform.empty()) return fail(std::string("no meet and Platform"));
    return ws_url(s, "/local/camera/v1/replay-watch", {{"meetId", s.meet}, {"platformId", s.platform}, {"speed", "1"}});
}

QueryPairs camera_list_query(const SourceSettings& s) {
    if (s.meet.empty()) return {};
    if (!s.day.empty() && !s.platform.empty())
        return {{"meetId", s.meet}, {"dayId", s.day}, {"platformId", s.platform}};
    if (!s.key.empty()) return {{"meetId", s.meet}};
    return {};
}

}  // namespace corvantine::plugin
