// The camera source in real libobs, against the Tessary stand-in: registration,
// properties, picks, connections cut on changes, retries, status texts, destroy.

#include <gtest/gtest.h>
#include <obs-module.h>
#include <winsock2.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "obs_host.h"
#include "protocol/ws/socket.h"
#include "refusing_port.h"
#include "silent_port.h"
#include "source_settings.h"
#include "source_status.h"
#include "standin_process.h"
#include "threads_named.h"

namespace {

using corvantine::test::ObsHost;
using corvantine::test::RefusingPort;
using corvantine::test::SilentPort;
using corvantine::test::StandinProcess;
using corvantine::test::status_of;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "corvantine_camera";
// Every source here carries it where the settings allow; no log line may show it.
constexpr const char* kKey = "k3y-417-secret";

const char* kTwoCameraList = R"({"cameras": [{"id": "c1", "name": "Gym", "live": true}, {"id": "c2", "name": "Hall", "live": false}],
                        "roles": [{"role": "main", "cameraId": "c1", "name": "Gym", "live": true}]})";

// The camera worker's name as the kernel keeps it.
constexpr const char* kCameraThread = "corvantine-came";

// Counts the source's "update_properties" signals.
struct PropertySignals {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    static void on(void* self, calldata_t*) {
        auto* s = static_cast<PropertySignals*>(self);
        std::lock_guard<std::mutex> hold(s->lock);
        ++s->count;
        s->changed.notify_all();
    }
    bool wait_beyond(int seen, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, timeout, [&] { return count > seen; });
    }
};

class CameraSource : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(host().load_module(), nullptr);
        host().clear_lines();
    }
    void TearDown() override {
        for (obs_source_t* s : sources_) ObsHost::release_and_wait(s);
        for (const std::string& line : host().lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
    static ObsHost& host() { return ObsHost::get(); }

    obs_source_t* create(const json& values) {
        obs_source_t* source = corvantine::test::create_source(kId, "camera", values);
        sources_.push_back(source);
        return source;
    }
    void destroy(obs_source_t* source) {
        std::erase(sources_, source);
        ObsHost::release_and_wait(source);
    }
    void update(obs_source_t* source, const json& values) { corvantine::test::update_source(source, values); }
    static std::vector<std::pair<std::string, std::string>> entries(obs_property_t* pick) {
        std::vector<std::pair<std::string, std::string>> out;
        for (size_t i = 0; i < obs_property_list_item_count(pick); ++i)
            out.emplace_back(obs_property_list_item_name(pick, i), obs_property_list_item_string(pick, i));
        return out;
    }
    static std::size_t lines_with(const std::string& part) { return host().lines_containing(part).size(); }

    std::vector<obs_source_t*> sources_;
};

TEST_F(CameraSource, RegisteredWithItsFlagsIconNameAndDefaults) {
    EXPECT_STREQ(obs_source_get_display_name(kId), "Corvantine Camera");
    EXPECT_EQ(obs_get_source_output_flags(kId), 0x87u);
    EXPECT_EQ(obs_source_get_icon_type(kId), OBS_ICON_TYPE_CAMERA);
    obs_data_t* defaults = obs_get_source_defaults(kId);
    ASSERT_NE(defaults, nullptr);
    for (const char* key : {"hub", "key", "meet", "day", "platform", "role", "camera"}) {
        EXPECT_TRUE(obs_data_has_default_value(defaults, key)) << key;
        EXPECT_STREQ(obs_data_get_default_string(defaults, key), "") << key;
    }
    EXPECT_TRUE(obs_data_has_default_value(defaults, "sound"));
    EXPECT_FALSE(obs_data_get_default_bool(defaults, "sound"));
    EXPECT_TRUE(obs_data_has_default_value(defaults, "timing_log"));
    EXPECT_FALSE(obs_data_get_default_bool(defaults, "timing_log"));
    EXPECT_STREQ(obs_data_get_default_string(defaults, "version"), "1.1.0");
    obs_data_release(defaults);
}

TEST_F(CameraSource, PropertiesWithoutAndWithSourceData) {
    // Without a source: the settings are empty, so Tessary on this computer is
    // asked, which is not running; no entries and no log line.
    obs_properties_t* bare = obs_get_source_properties(kId);
    ASSERT_NE(bare, nullptr);
    struct Shape {
        const char* name;
        obs_property_type type;
        const char* label;
    };
    const Shape shapes[] = {{"pick", OBS_PROPERTY_LIST, "Camera"},
                            {"status", OBS_PROPERTY_TEXT, "Status"},
                            {"refresh", OBS_PROPERTY_BUTTON, "Refresh"},
                            {"sound", OBS_PROPERTY_BOOL, "Enable sound"}};
    obs_property_t* p = obs_properties_first(bare);
    for (const Shape& s : shapes) {
        ASSERT_NE(p, nullptr) << s.name;
        EXPECT_STREQ(obs_property_name(p), s.name);
        EXPECT_EQ(obs_property_get_type(p), s.type) << s.name;
        EXPECT_STREQ(obs_property_description(p), s.label);
        obs_property_next(&p);
    }
    EXPECT_EQ(p, nullptr) << "no property beyond the four";
    EXPECT_EQ(obs_property_text_type(obs_properties_get(bare, "status")), OBS_TEXT_INFO);
    EXPECT_EQ(obs_property_list_type(obs_properties_get(bare, "pick")), OBS_COMBO_TYPE_LIST);
    EXPECT_EQ(obs_property_list_format(obs_properties_get(bare, "pick")), OBS_COMBO_FORMAT_STRING);
    EXPECT_TRUE(entries(obs_properties_get(bare, "pick")).empty());
    obs_properties_destroy(bare);
    EXPECT_TRUE(host().lines_containing("Tessary").empty());

    StandinProcess standin(json{{"cameras", {{{"body", kTwoCameraList}}}}});
    obs_source_t* source = create({{"hub", standin.hub()}, {"meet", "m"}, {"day", "d"}, {"platform", "p"}});
    obs_properties_t* props = obs_source_properties(source);
    const auto listed = entries(obs_properties_get(props, "pick"));
    obs_properties_destroy(props);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"", ""},
        {"Main Camera · Gym", "role:main"},
        {"Replay Camera", "role:replay"},
        {"Roaming Camera", "role:roaming"},
        {"Gym", "camera:c1"},
        {"Hall (not streaming)", "camera:c2"}};
    EXPECT_EQ(listed, expected);
    obs_data_t* settings = obs_source_get_settings(source);
    EXPECT_STREQ(obs_data_get_default_string(settings, "status"), "No camera chosen");
    obs_data_release(settings);
}

TEST_F(CameraSource, RefreshAsksTessaryAgain) {
    StandinProcess standin(json{{"cameras",
                                 {{{"body", R"({"cameras": [{"id": "a", "name": "First", "live": true}]})"}},
                                  {{"body", R"({"cameras": [{"id": "b", "name": "Second", "live": true}]})"}}}}});
    obs_source_t* source = create({{"hub", standin.hub()}});
    obs_properties_t* props = obs_source_properties(source);
    obs_property_t* pick = obs_properties_get(props, "pick");
    EXPECT_EQ(entries(pick), (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"First", "camera:a"}}));
    EXPECT_TRUE(obs_property_button_clicked(obs_properties_get(props, "refresh"), source));
    EXPECT_EQ(entries(pick), (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"Second", "camera:b"}}));
    obs_properties_destroy(props);
    ASSERT_TRUE(standin.next_event("camera-list"));
    ASSERT_TRUE(standin.next_event("camera-list"));
}

TEST_F(CameraSource, APickStoresTheRoleOrTheCameraAndUnsetsTheOthers) {
    obs_source_t* source = create({{"hub", RefusingPort().hub()}});
    obs_properties_t* props = obs_source_properties(source);
    obs_property_t* pick = obs_properties_get(props, "pick");
    struct Case {
        const char* value;
        const char* role;
        const char* camera;
        const char* shown;
    };
    const Case cases[] = {{"camera:c1", "", "c1", "camera:c1"},
                          {"role:main", "main", "", "role:main"},
                          {"camera:x:y", "", "x:y", "camera:x:y"},
                          {"Role:main", "", "", ""},
                          {"", "", "", ""}};
    for (const Case& c : cases) {
        obs_data_t* settings = obs_source_get_settings(source);
        obs_data_set_string(settings, "pick", c.value);
        EXPECT_FALSE(obs_property_modified(pick, settings)) << c.value;
        obs_source_update(source, settings);
        EXPECT_STREQ(obs_data_get_string(settings, "role"), c.role) << c.value;
        EXPECT_STREQ(obs_data_get_string(settings, "camera"), c.camera) << c.value;
        EXPECT_EQ(obs_data_has_user_value(settings, "role"), *c.role != 0) << c.value;
        EXPECT_EQ(obs_data_has_user_value(settings, "camera"), *c.camera != 0) << c.value;
        EXPECT_FALSE(obs_data_has_user_value(settings, "pick")) << c.value;
        EXPECT_STREQ(obs_data_get_default_string(settings, "pick"), c.shown) << c.value;
        obs_data_release(settings);
    }
    obs_properties_destroy(props);
}

TEST_F(CameraSource, EqualSettingsKeepTheConnectionAndAChangeCutsIt) {
    StandinProcess standin(json{{"cameras", {{{"body", kTwoCameraList}}}}, {"watch", {{{"steps", json::array()}}}}});
    obs_source_t* source = create({{"hub", standin.hub()}, {"key", kKey}, {"camera", "c1"}});
    auto first = standin.next_event("websocket", 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["path"], "/local/camera/v1/watch?camera=c1");
    ASSERT_TRUE(host().wait_for_line([](const std::string& l) { return l.find("c1: watching on Tessary") != std::string::npos; }, 10s));

    update(source, json::object());  // the same settings
    update(source, {{"camera", "c1"}});
    EXPECT_FALSE(standin.next_event("websocket", 2500ms)) << "equal settings must not cut";

    update(source, {{"camera", "c2"}, {"meet", "m"}, {"sound", true}});
    ASSERT_TRUE(standin.next_event("peer-closed")) << "the old connection is cut";
    auto second = standin.next_event("websocket");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["path"], "/local/camera/v1/watch?camera=c2&meetId=m&sound=1");
    EXPECT_EQ((*second)["headers"]["x-corvantine-camera-key"], kKey);
}

TEST_F(CameraSource, RefusedHubIsLoggedOnceAndRetriedEverySecond) {
    RefusingPort refusing;
    create({{"hub", refusing.hub()}, {"key", kKey}, {"camera", "c1"}});
    ASSERT_TRUE(host().wait_for_line([](const std::string& l) { return l.find("c1: ") != std::string::npos; }, 10s));
    std::this_thread::sleep_for(3500ms);  // several turns of failing the same way
    EXPECT_EQ(host().lines_containing("c1: ").size(), 1u);

    // The same rule where each try reaches Tessary: one line, a try about every second.
    StandinProcess standin(json{{"watch", {{{"steps", json::array()}, {"then", "end"}}}}});
    create({{"hub", standin.hub()}, {"camera", "c9"}});
    std::vector<Clock::time_point> tries;
    while (tries.size() < 4) {
        auto opened = standin.next_event("websocket", 10s);
        ASSERT_TRUE(opened);
        tries.push_back(Clock::now());
    }
    for (std::size_t i = 1; i < tries.size(); ++i) {
        EXPECT_GE(tries[i] - tries[i - 1], 800ms) << i;
        EXPECT_LT(tries[i] - tries[i - 1], 3s) << i;
    }
    EXPECT_EQ(host().lines_containing("c9: Tessary ended the connection").size(), 1u);
}

TEST_F(CameraSource, StatusTextsAsOBSShowsThem) {
    StandinProcess standin(json{{"cameras", {{{"body", kTwoCameraList}}}}, {"watch", {{{"steps", json::array()}}}}});
    // Lists its cameras but ends every watch: only the worker knows Tessary failed.
    StandinProcess ending(
        json{{"cameras", {{{"body", kTwoCameraList}}}}, {"watch", {{{"steps", json::array()}, {"then", "end"}}}}});
    RefusingPort refusing;
    struct Case {
        const char* what;
        json settings;
        std::string text;
    };
    const Case cases[] = {
        {"nothing chosen", {{"hub", standin.hub()}}, "No camera chosen"},
        {"Tessary refuses", {{"hub", refusing.hub()}, {"key", kKey}, {"camera", "c1"}}, "Tessary isn't answering"},
        {"Tessary ends the watch", {{"hub", ending.hub()}, {"key", kKey}, {"camera", "c2"}},
         "Tessary isn't answering"},
        {"a role without meet, day and platform", {{"hub", standin.hub()}, {"role", "main"}},
         "the role has no meet, Day, and Platform"},
        {"a key with a line break", {{"key", "k\n"}, {"camera", "c1"}}, "the camera key holds a line break"},
        {"a role Tessary gives a camera",
         {{"hub", standin.hub()}, {"role", "main"}, {"meet", "m"}, {"day", "d"}, {"platform", "p"}},
         "Waiting for Gym"},
        {"a role nobody holds",
         {{"hub", standin.hub()}, {"role", "replay"}, {"meet", "m"}, {"day", "d"}, {"platform", "p"}},
         "No camera has this role"},
        {"a camera Tessary names", {{"hub", standin.hub()}, {"camera", "c2"}}, "Waiting for Hall"},
    };
    for (const Case& c : cases) {
        obs_source_t* source = create(c.settings);
        PropertySignals signals;
        signal_handler_connect(obs_source_get_signal_handler(source), "update_properties", PropertySignals::on,
                               &signals);
        std::string text = status_of(source);
        // The worker asks OBS to rebuild the properties whenever its text moves on.
        for (auto until = Clock::now() + 10s; text != c.text && Clock::now() < until;) {
            int seen;
            {
                std::lock_guard<std::mutex> hold(signals.lock);
                seen = signals.count;
            }
            if (signals.wait_beyond(seen, 2s)) text = status_of(source);
        }
        EXPECT_EQ(text, c.text) << c.what;
        signal_handler_disconnect(obs_source_get_signal_handler(source), "update_properties", PropertySignals::on,
                                  &signals);
        destroy(source);
    }
}

TEST_F(CameraSource, DestroyReturnsPromptlyAndTheWorkerIsGone) {
    StandinProcess standin(json{{"watch", {{{"steps", json::array()}}}}});
    RefusingPort refusing;
    SilentPort silent;
    struct Case {
        const char* what;
        json settings;
        const char* awaited;  // logged just before a wait of the worker's own of at least 1 s
    };
    const Case cases[] = {
        {"waiting between turns", {{"hub", refusing.hub()}, {"key", kKey}, {"camera", "w1"}}, "w1: "},
        {"reading", {{"hub", standin.hub()}, {"key", kKey}, {"camera", "r1"}}, "r1: watching on Tessary"},
        // The handshake has its own 2 s time-out, which nothing can cut short.
        {"connecting", {{"hub", silent.hub()}, {"key", kKey}, {"camera", "s1"}}, nullptr},
    };
    for (const Case& c : cases) {
        const std::size_t before = corvantine::test::threads_named(kCameraThread);
        obs_source_t* source = create(c.settings);
        EXPECT_TRUE(corvantine::test::threads_named_become(kCameraThread, before + 1)) << c.what << ": a named worker runs";
        if (c.awaited != nullptr) {
            // A worker that destroy does not wake ends only when its own wait, begun
            // after this line, runs out; a prompt destroy returns before then.
            const auto logged = host().wait_for_line_logged(
                [&](const std::string& l) { return l.find(c.awaited) != std::string::npos; }, 10s);
            ASSERT_TRUE(logged) << c.what;
            destroy(source);
            EXPECT_LT(Clock::now(), *logged + 1s) << c.what << ": destroy waited for the worker's own wait";
        } else {
            std::this_thread::sleep_for(500ms);  // into the handshake
            const auto started = Clock::now();
            destroy(source);
            EXPECT_LT(Clock::now() - started, 3000ms) << c.what;
        }
        EXPECT_EQ(corvantine::test::threads_named(kCameraThread), before) << c.what;
        const std::size_t lines = host().lines().size();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(host().lines().size(), lines) << c.what << ": nothing of the old source after destroy";
    }
}

}  // namespace
