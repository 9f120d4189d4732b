// The Tessary address rule and the camera-key header.

#include "plugin/hub/hub_address.h"
#include "support/ascii_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using corvantine::plugin::camera_key_header;
using corvantine::plugin::hub_host_port;
using corvantine::plugin::SourceSettings;
using namespace std::string_literals;

struct HubCase {
    std::string hub;
    std::string host_port;  // empty: refused
    friend void PrintTo(const HubCase& c, std::ostream* os) { corvantine::test::print_quoted_ascii(c.hub, os); }
};

class HubHostPort : public testing::TestWithParam<HubCase> {};

TEST_P(HubHostPort, FollowsTheBaseUrlRule) {
    SourceSettings settings;
    settings.hub = GetParam().hub;
    const auto result = hub_host_port(settings);
    if (GetParam().host_port.empty()) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("the hub \""));
        EXPECT_TRUE(result.error().ends_with("\" is not a base URL such as http://192.168.1.20:1432"));
    } else {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, GetParam().host_port);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HubHostPort,
    testing::Values(HubCase{"", "127.0.0.1:1432"}, HubCase{"http://127.0.0.1:1432", "127.0.0.1:1432"},
                    HubCase{"http://127.0.0.1:1432/", "127.0.0.1:1432"},
                    HubCase{"http://tessary.local", "tessary.local"}, HubCase{"http://[::1]:1432", "[::1]:1432"},
                    HubCase{"http://h\xc3\xa9:1", "h\xc3\xa9:1"}, HubCase{"http://127.0.0.1:1432//", ""},
                    HubCase{"http://", ""}, HubCase{"http:///", ""}, HubCase{"http://h/path", ""},
                    HubCase{"https://127.0.0.1:1432", ""}, HubCase{"HTTP://127.0.0.1:1432", ""},
                    HubCase{"http://my host:1432", ""}, HubCase{"http://h\t:1", ""}, HubCase{"http://h\xc2\xa0:1", ""},
                    HubCase{"http://h\xe3\x80\x80:1", ""}, HubCase{"http://h\xc2\x85", ""}, HubCase{"http://h\x7f", ""},
                    HubCase{"http://h\xc2\x9f", ""}, HubCase{"127.0.0.1:1432", ""},
                    HubCase{" http://127.0.0.1:1432", ""},
                    // A port given as a number must be one a TCP connection can have; any
                    // other port text is left to the resolver.
                    HubCase{"http://127.0.0.1:65535", "127.0.0.1:65535"}, HubCase{"http://127.0.0.1:99999", ""},
                    HubCase{"http://127.0.0.1:65536", ""}, HubCase{"http://127.0.0.1:0", ""},
                    HubCase{"http://127.0.0.1:184467440737095516161432", ""}, HubCase{"http://[::1]:70000", ""},
                    HubCase{"http://[::1]", "[::1]"}, HubCase{"http://127.0.0.1:http", "127.0.0.1:http"}));

TEST(HubHostPort, QuotesTheSettingWithEscapes) {
    SourceSettings settings;
    settings.hub = "a\"b\\c\nd\x01\xc3\xa9";
    EXPECT_EQ(hub_host_port(settings).error(),
              "the hub \"a\\\"b\\\\c\\nd\\u{1}\xc3\xa9\" is not a base URL such as http://192.168.1.20:1432");
}

TEST(CameraKeyHeader, NoneWithoutKeyUnchangedWithSpacesRefusedWithControls) {
    SourceSettings settings;
    auto none = camera_key_header(settings);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    settings.key = " secret key ";
    auto header = camera_key_header(settings);
    ASSERT_TRUE(header);
    ASSERT_TRUE(header->has_value());
    EXPECT_EQ((*header)->first, "x-corvantine-camera-key");
    EXPECT_EQ((*header)->second, " secret key ");

    for (const std::string& key : {"secret\n"s, "a\rb"s, "a\0b"s, "tab\t"s, "\x7f"s, "\xc2\x80"s}) {
        settings.key = key;
        const auto refused = camera_key_header(settings);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "the camera key holds a line break");
    }
}

}  // namespace
