// What a camera source tells the user, in real libobs against the Tessary
// stand-in: a decoder that cannot open, Tessary's refusals apart from a
// Tessary that does not answer, a bad port, and log lines of a source with
// nothing chosen.

#include <gtest/gtest.h>
#include <obs-module.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "obs_host.h"
#include "refusing_port.h"
#include "source_settings.h"
#include "source_status.h"
#include "standin_process.h"

namespace {

using corvantine::test::ObsHost;
using corvantine::test::RefusingPort;
using corvantine::test::StandinProcess;
using corvantine::test::status_becomes;
using corvantine::test::status_of;
using nlohmann::json;
using namespace std::chrono_literals;

class SourceReports : public testing::Test {
protected:
    void SetUp() override {
        // The module's copy of the simulated machine then has no graphics adapter.
        unsetenv("CORVANTINE_SIMULATED_GPU");
        ASSERT_NE(host().load_module(), nullptr);
        host().clear_lines();
    }
    void TearDown() override {
        for (obs_source_t* s : sources_) ObsHost::release_and_wait(s);
    }
    static ObsHost& host() { return ObsHost::get(); }
    obs_source_t* create(const char* name, const json& values) {
        obs_source_t* source = corvantine::test::create_source("corvantine_camera", name, values);
        sources_.push_back(source);
        return source;
    }
    std::vector<obs_source_t*> sources_;
};

TEST_F(SourceReports, ADecoderThatCannotOpenIsTheStatus) {
    const json camera = {{"width", 176}, {"height", 144}, {"fps", 30}, {"seconds", 1}, {"sound", false}};
    StandinProcess standin(json{{"watch", {{{"steps", {{{"camera", camera}}}}}}}});
    obs_source_t* source = create("camera", {{"hub", standin.hub()}, {"camera", "d1"}});
    ASSERT_TRUE(standin.next_event("camera-config", 30s));
    EXPECT_TRUE(status_becomes(source, "This computer can't decode HEVC video", 10s)) << status_of(source);
}

TEST_F(SourceReports, TessarysRefusalsAreShownAndAConnectionThatFailsIsNotAnswering) {
    RefusingPort refusing;
    struct Case {
        const char* what;
        json script;  // none: a port that refuses connections
        std::string text;
    };
    // The watch refused while the list is given, and the list refused while the watch is taken.
    const auto refusing_watch = [](const char* status) { return json{{"watch", {{{"refuse", status}}}}}; };
    const auto refusing_list = [](const char* status) {
        return json{{"cameras", {{{"head", std::string(status)}, {"body", ""}}}}, {"watch", {{{"steps", json::array()}}}}};
    };
    // Every refusal is shown as Tessary's own status line: a code's meaning is not guessed.
    const Case cases[] = {
        {"a watch refused with 401", refusing_watch("HTTP/1.1 401 Unauthorized"),
         "Tessary refused: HTTP/1.1 401 Unauthorized"},
        {"a watch refused with 404", refusing_watch("HTTP/1.1 404 Not Found"), "Tessary refused: HTTP/1.1 404 Not Found"},
        {"a watch refused with 503", refusing_watch("HTTP/1.1 503 Service Unavailable"),
         "Tessary refused: HTTP/1.1 503 Service Unavailable"},
        {"a list refused with 401", refusing_list("HTTP/1.1 401 Unauthorized"),
         "Tessary refused: HTTP/1.1 401 Unauthorized"},
        {"a list refused with 404", refusing_list("HTTP/1.1 404 Not Found"), "Tessary refused: HTTP/1.1 404 Not Found"},
        {"no Tessary", nullptr, "Tessary isn't answering"},
    };
    for (const Case& c : cases) {
        std::optional<StandinProcess> standin;
        if (!c.script.is_null()) standin.emplace(c.script);
        const std::string hub = standin ? standin->hub() : refusing.hub();
        obs_source_t* source = create("camera", {{"hub", hub}, {"key", "k"}, {"meet", "m"}, {"camera", "r1"}});
        EXPECT_TRUE(status_becomes(source, c.text, 10s)) << c.what << ": " << status_of(source);
    }
}

// A port no TCP connection can have is the setting's mistake, shown and logged
// as such; the watch and the list both find it, and it is logged once.
TEST_F(SourceReports, APortOutOfRangeIsABadSettingLoggedOnce) {
    const std::string hub = "http://127.0.0.1:99999";
    const std::string refused = "c1: the hub \"" + hub + "\" is not a base URL such as http://192.168.1.20:1432";
    obs_source_t* source = create("camera", {{"hub", hub}, {"camera", "c1"}});
    ASSERT_TRUE(host().wait_for_line([&](const std::string& l) { return l.ends_with(refused); }, 10s));
    // Building the properties asks for the list, which fails the same way.
    EXPECT_EQ(status_of(source), refused.substr(4));
    EXPECT_EQ(host().lines_containing(refused).size(), 1u) << testing::PrintToString(host().lines());
    EXPECT_TRUE(host().lines_containing("did not resolve").empty()) << testing::PrintToString(host().lines());
}

// A refused connection fails the watch and the list alike; the list's line
// says more ("Tessary is not answering: ..."), but it is the same failure.
TEST_F(SourceReports, ARefusedConnectionThatTheWatchAndTheListBothFindIsLoggedOnce) {
    RefusingPort refusing;
    const std::string refused = "(os error 10061)";
    obs_source_t* source = create("camera", {{"hub", refusing.hub()}, {"camera", "c1"}});
    ASSERT_TRUE(host().wait_for_line(
        [&](const std::string& l) { return l.find("c1: ") != std::string::npos && l.ends_with(refused); }, 10s));
    // Building the properties asks for the list, and logs before it returns.
    EXPECT_EQ(status_of(source), "Tessary isn't answering");
    EXPECT_EQ(host().lines_containing(refused).size(), 1u) << testing::PrintToString(host().lines());
}

TEST_F(SourceReports, ALineOfASourceWithNothingChosenNamesTheSource) {
    create("Stage left", json::object());
    EXPECT_TRUE(host().wait_for_line([](const std::string& l) { return l.ends_with("Stage left: no camera chosen"); }, 10s));
    EXPECT_TRUE(host().lines_containing("] : ").empty()) << "no line begins with a bare colon";
}

// With a graphics adapter that decodes HEVC, a decoder that does not open for
// another reason shows that reason, not that this computer cannot decode HEVC.
class SourceDecoderReports : public SourceReports {
protected:
    void SetUp() override {
        // Read by the module's copy of the simulated machine when it is first used.
        setenv("CORVANTINE_SIMULATED_GPU", "Simulated GPU", 1);
        setenv("CORVANTINE_CAMERA_ADAPTER", "7", 1);
        ASSERT_NE(host().load_module(), nullptr);
        host().clear_lines();
    }
    void TearDown() override {
        SourceReports::TearDown();
        unsetenv("CORVANTINE_CAMERA_ADAPTER");
    }
};

TEST_F(SourceDecoderReports, ADecoderThatCannotOpenOnAComputerThatDecodesHevcShowsItsOwnReason) {
    const json camera = {{"width", 176}, {"height", 144}, {"fps", 30}, {"seconds", 1}, {"sound", false}};
    StandinProcess standin(json{{"watch", {{{"steps", {{{"camera", camera}}}}}}}});
    obs_source_t* source = create("camera", {{"hub", standin.hub()}, {"camera", "d1"}});
    ASSERT_TRUE(standin.next_event("camera-config", 30s));
    EXPECT_TRUE(status_becomes(source, "CORVANTINE_CAMERA_ADAPTER 7: no such graphics adapter", 10s))
        << status_of(source);
}

}  // namespace
