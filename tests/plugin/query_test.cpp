// Query strings and the watch addresses, with Python's urllib.parse as the oracle for percent coding.

#include "plugin/hub/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_process.h"

namespace {

using corvantine::plugin::query_string;
using corvantine::plugin::replay_watch_url;
using corvantine::plugin::SourceSettings;
using corvantine::plugin::watch_url;

TEST(QueryString, PercentCodesValuesAsUrllibQuoteDoes) {
    const std::vector<std::string> values = {"",
                                             "plain",
                                             "M 1",
                                             "P/2",
                                             "a&b=c",
                                             "~-._",
                                             "100%",
                                             "\xc3\xbc",
                                             "Gym A/1 \xc3\xa9",
                                             "+?#[]@!$'()*,;:",
                                             "\x01\x7f",
                                             "\xf0\x9f\x93\xb7 camera",
                                             "tab\there",
                                             "\xe2\x82\xac"};
    std::string input;
    for (const std::string& v : values) input += v + "\n";
    const auto python = corvantine::test::run_process(
        {CORVANTINE_PYTHON, "-c",
         "import sys, urllib.parse\n"
         "for v in sys.stdin.buffer.read().split(b'\\n')[:-1]: print(urllib.parse.quote(v, safe=''))"},
        {}, input);
    ASSERT_EQ(python.exit_code, 0);
    const auto quoted = corvantine::test::split_lines(python.output);
    ASSERT_EQ(quoted.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(query_string({{"k", values[i]}}), "?k=" + quoted[i]) << values[i];
    }
    EXPECT_EQ(query_string({}), "");
    EXPECT_EQ(query_string({{"meetId", "M 1"}, {"dayId", "D"}, {"platformId", "P/2"}}),
              "?meetId=M%201&dayId=D&platformId=P%2F2");
}

SourceSettings settings(std::string meet, std::string day, std::string platform, std::string role, std::string camera,
                        std::string key = "", std::string hub = "") {
    SourceSettings s;
    s.hub = std::move(hub);
    s.key = std::move(key);
    s.meet = std::move(meet);
    s.day = std::move(day);
    s.platform = std::move(platform);
    s.role = std::move(role);
    s.camera = std::move(camera);
    return s;
}

TEST(WatchUrl, Table) {
    struct Case {
        SourceSettings settings;
        bool sound;
        std::string result;  // the URL, or the error text
    };
    const std::string base = "ws://127.0.0.1:1432/local/camera/v1/watch";
    const Case cases[] = {
        {settings("m", "d", "p", "main", ""), false, base + "?meetId=m&dayId=d&platformId=p&role=main"},
        {settings("m", "d", "p", "main", "c1"), true, base + "?meetId=m&dayId=d&platformId=p&role=main&sound=1"},
        {settings("m", "", "p", "main", "c1"), false, "the role has no meet, Day, and Platform"},
        {settings("", "d", "p", "replay", ""), false, "the role has no meet, Day, and Platform"},
        {settings("m", "", "", "", "c 1"), false, base + "?camera=c%201"},
        {settings("m", "", "", "", "c1", "k"), true, base + "?camera=c1&meetId=m&sound=1"},
        {settings("", "", "", "", "c1", "k"), false, base + "?camera=c1"},
        {settings("m", "d", "p", "", ""), false, "no camera chosen"},
        {settings("", "", "", "", "", "", "https://x:1"), false, "no camera chosen"},
        {settings("", "", "", "", "c1", "", "http://10.0.0.5:80/"), false,
         "ws://10.0.0.5:80/local/camera/v1/watch?camera=c1"},
        {settings("", "", "", "", "c1", "", "ftp://x"), false,
         "the hub \"ftp://x\" is not a base URL such as http://192.168.1.20:1432"},
    };
    for (const Case& c : cases) {
        const auto url = watch_url(c.settings, c.sound);
        EXPECT_EQ(url ? *url : url.error(), c.result);
    }
}

TEST(ReplayWatchUrl, Table) {
    struct Case {
        SourceSettings settings;
        std::string result;
    };
    const Case cases[] = {
        {settings("M 1", "d", "P/2", "main", "c"),
         "ws://127.0.0.1:1432/local/camera/v1/replay-watch?meetId=M%201&platformId=P%2F2&speed=1"},
        {settings("m", "d", "", "", ""), "no meet and Platform"},
        {settings("", "", "p", "", ""), "no meet and Platform"},
        {settings("", "", "", "", "", "", "bad"), "no meet and Platform"},
        {settings("m", "", "p", "", "", "", "bad"),
         "the hub \"bad\" is not a base URL such as http://192.168.1.20:1432"},
    };
    for (const Case& c : cases) {
        const auto url = replay_watch_url(c.settings);
        EXPECT_EQ(url ? *url : url.error(), c.result);
    }
}

}  // namespace
