// Instance labels of DNS-SD names, against Avahi's service name join and split
// as the independent reading of DNS label escapes.

#include <gtest/gtest.h>

#include <avahi-common/domain.h>

#include <optional>
#include <string>

#include "common/wide.h"
#include "protocol/browse/camera_browser.h"
#include "protocol/browse/instance_name.h"
#include "protocol/dns_sd_support.h"

namespace {

using corvantine::protocol::instance_name_from_dns;
using corvantine::test::kCameraType;

std::string avahi_join(const std::string& label) {
    char joined[1024];
    const int result = avahi_service_name_join(joined, sizeof joined, label.c_str(), kCameraType, "local");
    EXPECT_EQ(result, 0) << label;
    return result == 0 ? std::string(joined) : std::string();
}

struct AvahiSplit {
    std::string name, type, domain;
};
std::optional<AvahiSplit> avahi_split(const std::string& full) {
    char name[1024], type[1024], domain[1024];
    if (avahi_service_name_split(full.c_str(), name, sizeof name, type, sizeof type, domain, sizeof domain) != 0) {
        return std::nullopt;
    }
    return AvahiSplit{name, type, domain};
}

const char* const kLabels[] = {
    "Phone",
    "Main Camera",
    "v1.2 by the door.",
    "back\\slash\\",
    "\\032 literally",
    "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7",
    "  leading and trailing  ",
    "...",
    "(Ryan's iPhone) #2",
    "a_b-c",
};

TEST(InstanceName, DecodesWhatAvahiJoins) {
    for (const char* label : kLabels) {
        const std::string joined = avahi_join(label);
        EXPECT_EQ(instance_name_from_dns(joined, kCameraType), std::optional<std::string>(label)) << joined;
        EXPECT_EQ(instance_name_from_dns(joined + ".", kCameraType), std::optional<std::string>(label))
            << "with the root's dot";
    }
}

TEST(InstanceName, AgreesWithAvahisSplitWhereAvahiReadsTheLabel) {
    const char* const names[] = {
        "A\\.B._corvantine-camera._tcp.local",
        "\\065bc._corvantine-camera._tcp.local",
        "\\\\\\\\._corvantine-camera._tcp.local",
        "caf\\195\\169._corvantine-camera._tcp.local",
        "caf\xc3\xa9._corvantine-camera._tcp.local",
        "x\\032y\\.z._corvantine-camera._tcp.local",
        "\\000zero._corvantine-camera._tcp.local",
        "Ca\\109era._corvantine-camera._tcp.local",
    };
    int compared = 0;
    for (const char* name : names) {
        const auto split = avahi_split(name);
        if (!split || split->type != kCameraType || split->domain != "local") continue;
        ++compared;
        EXPECT_EQ(instance_name_from_dns(name, kCameraType), std::optional<std::string>(split->name)) << name;
    }
    EXPECT_GE(compared, 6) << "Avahi read most of the names";
}

struct OwnRule {
    const char* name;
    std::optional<std::string> expected;
};

TEST(InstanceName, FollowsItsOwnRulesWhereAvahiRefuses) {
    const OwnRule cases[] = {
        {"Cam._CORVANTINE-Camera._TCP.LOCAL", "Cam"},
        {"Cam._corvantine-camera._tcp.local..", std::nullopt},
        {"Cam._corvantine-camera._udp.local", std::nullopt},
        {"Cam.corvantine-camera._tcp.local", std::nullopt},
        {"._corvantine-camera._tcp.local", std::nullopt},
        {"_corvantine-camera._tcp.local", std::nullopt},
        {"Bad\\256._corvantine-camera._tcp.local", std::nullopt},
        {"\\999x._corvantine-camera._tcp.local", std::nullopt},
        {"ok\\255._corvantine-camera._tcp.local", std::nullopt},  // not UTF-8
        {"\\195._corvantine-camera._tcp.local", std::nullopt},
        {"tail\\._corvantine-camera._tcp.local", "tail\\"},
        {"a\\ b._corvantine-camera._tcp.local", "a b"},
        {"x\\25._corvantine-camera._tcp.local", "x25"},
        {"\\2._corvantine-camera._tcp.local", "2"},
        {"\\12a._corvantine-camera._tcp.local", "12a"},
        {"\\\\032._corvantine-camera._tcp.local", "\\032"},
        {"\\000._corvantine-camera._tcp.local", std::string(1, '\0')},
    };
    for (const OwnRule& c : cases) {
        EXPECT_EQ(instance_name_from_dns(c.name, kCameraType), c.expected) << c.name;
    }
}

class EscapedNames : public corvantine::test::DnsSdTest {};

TEST_F(EscapedNames, BrowsedNamesReadAsAvahiWroteThem) {
    std::vector<std::string> expected;
    int id = 0;
    for (const char* label : kLabels) {
        const std::string joined = avahi_join(label);
        corvantine_platform::dns_sd::Service service;
        service.instance = corvantine::to_wide(joined);
        service.ipv4 = {10, 0, 0, static_cast<std::uint8_t>(++id)};
        service.port = 7000;
        service.txt = {{L"id", L"cam" + std::to_wstring(id)}};
        corvantine_platform::dns_sd::publish(service);
        expected.push_back(label);
    }
    auto browser = corvantine::protocol::CameraBrowser::start(kCameraType);
    ASSERT_TRUE(browser);
    std::vector<std::string> seen;
    for (const auto& camera : corvantine::test::settled_cameras(*browser)) seen.push_back(camera.instance_name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

}  // namespace
