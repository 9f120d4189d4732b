// The camera list request against the Tessary stand-in.

#include "plugin/hub/fetch_camera_list.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "common/windows_error.h"
#include "standin_process.h"
#include "support/name_lookups.h"

namespace {

using corvantine::os_error_text;
using corvantine::plugin::CameraList;
using corvantine::plugin::fetch_camera_list;
using corvantine::plugin::SourceSettings;
using corvantine::test::StandinProcess;
using nlohmann::json;

SourceSettings at(const StandinProcess& standin) {
    SourceSettings s;
    s.hub = standin.hub();
    return s;
}

// The module's own one-second deadline for the answer is met by a loopback peer
// only on a machine with time to spare; answers of megabytes are given far more,
// so that what they show is the size limit, whatever the machine's speed.
constexpr std::chrono::seconds kLargeAnswerDeadline{120};

// Passes a callback that returns true for any socket, together with the 120 s deadline, so that a
// failure here comes from the answer's size and not from its timing.
corvantine::Result<CameraList, std::string> fetch_large(const StandinProcess& standin) {
    return fetch_camera_list(
        at(standin), [](const corvantine::protocol::Socket&) { return true; }, kLargeAnswerDeadline);
}

std::string fetch_error(const json& answer) {
    StandinProcess standin(json{{"cameras", json::array({answer})}});
    const auto result = fetch_camera_list(at(standin));
    EXPECT_FALSE(result);
    return result ? std::string("(a list)") : result.error();
}

TEST(FetchCameraList, SendsExactlyTheRequestAndReadsTheList) {
    StandinProcess standin(
        json{{"cameras", json::array({json{{"body", R"({"cameras": [{"id": "c1", "name": "Gym", "live": true}],
                         "roles": [{"role": "main", "cameraId": "c1", "name": "Gym", "live": true}]})"}}})}});
    SourceSettings s = at(standin);
    // The hub's trailing slash must not double up: the expected path still starts with a single
    // "/local".
    s.hub += "/";
    // The blank in "M 1" and the slash in "P/2" are percent-encoded in the query. The key is sent
    // as it stands: its leading and trailing blanks follow the header's own separator.
    s.meet = "M 1";
    s.day = "D";
    s.platform = "P/2";
    s.key = " the key ";
    const auto list = fetch_camera_list(s);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, (CameraList{{{"c1", "Gym", true}}, {{"main", "c1", "Gym", true}}}));
    const auto request = standin.next_event("camera-list");
    ASSERT_TRUE(request);
    const std::string host = "127.0.0.1:" + std::to_string(standin.port());
    EXPECT_EQ((*request)["request"],
              "GET /local/camera/v1/cameras?meetId=M%201&dayId=D&platformId=P%2F2 HTTP/1.1\r\nHost: " + host +
                  "\r\nx-corvantine-camera-key:  the key \r\nConnection: close\r\n\r\n");
}

// As these cases show, meet alone sends no query; meet with a key sends only meetId, even when a
// day is also set; and day with platform but no meet or key sends none. The first test, with all
// four fields set, sends all three parameters.
TEST(FetchCameraList, QueryDependsOnMeetDayPlatformAndKey) {
    struct Case {
        SourceSettings settings;
        std::string request_line;
    };
    SourceSettings meet_only;
    meet_only.meet = "m";
    SourceSettings meet_and_key = meet_only;
    meet_and_key.key = "k";
    SourceSettings meet_day_key = meet_and_key;
    meet_day_key.day = "d";
    SourceSettings none;
    none.day = "d";
    none.platform = "p";
    const Case cases[] = {
        {meet_only, "GET /local/camera/v1/cameras HTTP/1.1"},
        {meet_and_key, "GET /local/camera/v1/cameras?meetId=m HTTP/1.1"},
        {meet_day_key, "GET /local/camera/v1/cameras?meetId=m HTTP/1.1"},
        {none, "GET /local/camera/v1/cameras HTTP/1.1"},
    };
    StandinProcess standin(json{{"cameras", json::array({json{{"body", "[]"}}})}});
    for (const Case& c : cases) {
        SourceSettings s = c.settings;
        s.hub = standin.hub();
        const auto list = fetch_camera_list(s);
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(*list, CameraList{});
        const auto request = standin.next_event("camera-list");
        ASSERT_TRUE(request);
        const std::string text = (*request)["request"];
        EXPECT_EQ(text.substr(0, text.find("\r\n")), c.request_line);
    }
}

TEST(FetchCameraList, ScriptedAnswersGiveTheirTexts) {
    struct Case {
        json answer;
        std::string error;
    };
    // "raw" scripts the exact bytes sent; "head" scripts the status and headers before a body. A
    // status other than HTTP/1.1 200 gives its status line, and an empty status line gives the
    // bare prefix. A head that never ends, or no bytes at all, counts as cut short. The
    // hex-scripted bytes are refused by the reader as UTF-8, whether they sit in the body or in
    // the head.
    const Case cases[] = {
        {{{"raw", "HTTP/1.1 404 Not Found\r\n\r\n"}}, "Tessary refused: HTTP/1.1 404 Not Found"},
        {{{"head", "HTTP/1.1 404 Not Found\r\nContent-Length: 0"}}, "Tessary refused: HTTP/1.1 404 Not Found"},
        {{{"head", "HTTP/1.0 200 OK"}, {"body", "[]"}}, "Tessary refused: HTTP/1.0 200 OK"},
        {{{"raw", "\r\n\r\n[]"}}, "Tessary refused: "},
        {{{"raw", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"}}, "Tessary's answer was cut short"},
        {{{"raw", ""}}, "Tessary's answer was cut short"},
        {{{"body_hex", "7b22636d223a2022ff227d"}}, "Tessary is not answering: stream did not contain valid UTF-8"},
        {{{"raw_hex", "485454502f312e3120323030204f4bc00d0a0d0a5b5d"}},
         "Tessary is not answering: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(fetch_error(c.answer), c.error) << c.answer.dump();
}

// A body that is not JSON is reported with the JSON reader's own text, without Tessary's prefix.
TEST(FetchCameraList, BodyThatIsNotJsonGivesTheReadersText) {
    const std::string error = fetch_error({{"body", "{\"cameras\": ["}});
    EXPECT_NE(error.find("parse error"), std::string::npos) << error;
    EXPECT_FALSE(error.starts_with("Tessary"));
}

TEST(FetchCameraList, SilenceAndTrickleMeetTheOneSecondDeadline) {
    // The expected text is built from the system's own message for WSAETIMEDOUT, so it matches in
    // any system language.
    const std::string timed_out = "Tessary is not answering: " + os_error_text(WSAETIMEDOUT);
    // A trickle of one byte every 100 ms would take 20 s to finish this answer.
    const json answers[] = {{{"behaviour", "silence"}},
                            {{"behaviour", "trickle"}, {"trickle_ms", 100}, {"body", std::string(180, ' ') + "[]"}}};
    for (const json& answer : answers) {
        StandinProcess standin(json{{"cameras", json::array({answer})}});
        const auto start = std::chrono::steady_clock::now();
        const auto result = fetch_camera_list(at(standin));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), timed_out);
        // At least 900 ms shows that the one-second deadline was waited out, with some slack.
        // Staying under 10 s shows that the trickle's bytes do not extend the deadline: a deadline
        // that restarted with each byte would run for the full 20 s.
        EXPECT_GE(took, std::chrono::milliseconds(900)) << answer.dump();
        EXPECT_LT(took, std::chrono::seconds(10)) << answer.dump();
    }
}

TEST(FetchCameraList, AnswerOverEightMebibytesIsRefused) {
    // The body is 8 MiB plus 4 bytes of brackets and quotes, so the answer is over the limit even
    // before its head is counted.
    const std::string body = "[\"" + std::string(8 * 1024 * 1024, 'a') + "\"]";
    StandinProcess standin(json{{"cameras", json::array({json{{"body", body}}})}});
    const auto result = fetch_large(standin);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Tessary sent a camera list over 8 MiB") << "Tessary did answer";
}

TEST(FetchCameraList, AnAnswerJustUnderEightMebibytesIsRead) {
    // Blanks inside the object keep the list valid; the answer's head takes far less than 4 KiB.
    std::string body = R"({"cameras": [{"id": "c1", "name": "Main", "live": true}], "roles": [])";
    // Padding brings the body to 8 MiB − 4096 = 8,384,512 bytes: the prefix, the blanks, and 1 for
    // the closing brace. A head under 4 KiB then keeps the whole answer below the limit.
    body += std::string(8 * 1024 * 1024 - 4096 - body.size() - 1, ' ') + "}";
    StandinProcess standin(json{{"cameras", json::array({json{{"body", body}}})}});
    const auto result = fetch_large(standin);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->cameras.size(), 1u);
    EXPECT_EQ(result->cameras[0].id, "c1");
}

TEST(FetchCameraList, ANameIsResolvedWithinTheConnectTimeOut) {
    // A DNS server that never answers: the lookup is given up at the connect's 0.5 s.
    corvantine::test::SilentDnsServer dns;
    // For this scope, name lookups go to the silent server.
    corvantine::test::NameLookupInPlace silent(dns);
    SourceSettings s;
    s.hub = "http://tessary.venue.example:1432";
    const auto start = std::chrono::steady_clock::now();
    const auto result = fetch_camera_list(s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Tessary is not answering: " + os_error_text(WSAETIMEDOUT));
    EXPECT_GE(took, std::chrono::milliseconds(490));
    EXPECT_LT(took, std::chrono::seconds(3)) << "the server stays silent for 10 s";
    // Exactly one query reached the server, so the lookup was sent once and not retried inside the
    // time-out.
    EXPECT_EQ(dns.queries_received(), 1);
}

TEST(FetchCameraList, LocalhostWithIpv6FirstReachesATessaryOnIpv4) {
    StandinProcess standin(json{{"cameras", json::array({json{{"body", R"({"cameras": [{"id": "c1"}]})"}}})}});
    corvantine::test::NameLookupInPlace v6_first;
    SourceSettings s;
    s.hub = "http://localhost:" + std::to_string(standin.port());
    const auto list = fetch_camera_list(s);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->cameras.size(), 1u);
    EXPECT_EQ(list->cameras[0].id, "c1");
}

TEST(FetchCameraList, RefusedPortAndBadAddressesFailBeforeAnyAnswer) {
    // A port that was just free: nothing listens there.
    WSADATA data;
    // Winsock must be started before the raw socket calls below; it is stopped again at the end of
    // the test.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system binds a free port of its choosing.
    // getsockname reads that port back, and closing the socket leaves nothing listening there, so
    // a connect to it is refused.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int length = sizeof address;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    closesocket(s);

    struct Case {
        SourceSettings settings;
        std::string error;
    };
    SourceSettings refused;
    refused.hub = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    SourceSettings no_port;
    no_port.hub = "http://127.0.0.1";
    SourceSettings bad_port;
    bad_port.hub = "http://127.0.0.1:http";
    SourceSettings bad_hub;
    bad_hub.hub = "https://127.0.0.1:1432";
    SourceSettings bad_key;
    bad_key.key = "key\n";
    // A hub without a port, or with a port that is not a number, fails to resolve and names the
    // text it tried. An https hub is refused as not a base URL, and a key holding a line break is
    // refused with its own text.
    const Case cases[] = {
        {refused, "Tessary is not answering: " + os_error_text(WSAECONNREFUSED)},
        {no_port, "Tessary is not answering: 127.0.0.1 did not resolve"},
        {bad_port, "Tessary is not answering: 127.0.0.1:http did not resolve"},
        {bad_hub, "the hub \"https://127.0.0.1:1432\" is not a base URL such as http://192.168.1.20:1432"},
        {bad_key, "the camera key holds a line break"},
    };
    for (const Case& c : cases) {
        const auto result = fetch_camera_list(c.settings);
        ASSERT_FALSE(result) << c.settings.hub;
        EXPECT_EQ(result.error(), c.error);
    }
    WSACleanup();
}

}  // namespace
