// A Tessary connection that the module ends itself (a settings change,
// destroy) ends with a normal closure, as Python's websockets hears it: also
// when the worker sees the change before the cut reaches its socket.

#include <gtest/gtest.h>
#include <obs-module.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "async_test_source.h"
#include "obs_host.h"
#include "plugin/lib/module.h"
#include "plugin/replay/clip/replay_state.h"
#include "plugin/replay/clip/replay_worker.h"
#include "plugin/source/camera_state.h"
#include "plugin/source/watch_camera.h"
#include "plugin/worker/connection_slot.h"
#include "standin_process.h"

namespace corvantine::plugin {
namespace {

using corvantine::test::StandinProcess;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs one connection turn of a source as its worker does, moves the source's
// settings on (with or without the cut that follows), and gives the close code
// Tessary's side saw.
template <class State>
std::optional<int> close_code_seen(StandinProcess& standin, const std::string& watching, State& state,
                                   const std::function<void()>& turn, bool cut) {
    std::thread worker([&] {
        turn();
        clear_connection(state.slot);
    });
    // Logged once the WebSocket stands, on the module's side too.
    EXPECT_TRUE(test::ObsHost::get().wait_for_line(
        [&](const std::string& line) { return line.find(watching) != std::string::npos; }, 60s))
        << "the source never connected";
    state.generation.fetch_add(1);
    // Without the cut, the worker notices the new generation on its own first.
    if (cut) cut_connection(state.slot);
    worker.join();
    const auto closed = standin.next_event("peer-closed", 60s);
    if (!closed || !(*closed)["code"].is_number()) return std::nullopt;
    return (*closed)["code"].get<int>();
}

struct Case {
    const char* what;
    bool replay;
    bool cut;  // false: the worker sees the change before any cut
};

TEST(CloseOnCut, AConnectionTheModuleEndsClosesNormally) {
    // The camera watch looks for Direct to OBS, which keeps its files in the module's folder.
    obs_module_t* module = test::ObsHost::get().load_module();
    ASSERT_NE(module, nullptr);
    set_module_pointer(module);
    test::register_async_test_source("corvantine_test_close_on_cut");
    const Case cases[] = {
        {"camera watch, cut", false, true},
        {"camera watch, seen by the worker first", false, false},
        {"replay connection, cut", true, true},
        {"replay connection, seen by the worker first", true, false},
    };
    for (const Case& c : cases) {
        test::ObsHost::get().clear_lines();
        StandinProcess standin(json{{"watch", {{{"steps", json::array()}}}}});
        obs_source_t* source = obs_source_create_private("corvantine_test_close_on_cut", "close", nullptr);
        ASSERT_NE(source, nullptr);
        std::optional<int> code;
        if (c.replay) {
            SourceSettings settings;
            settings.hub = standin.hub();
            settings.meet = "m";
            settings.platform = "1";
            ReplayState state(source, 16'667, settings);
            code = close_code_seen(
                standin, "replay: waiting on Tessary", state,
                [&] { static_cast<void>(run_replay_clip(state, settings, 0, "replay")); }, c.cut);
        } else {
            CameraSettings settings;
            settings.hub = standin.hub();
            settings.camera = "c1";
            CameraState state(source, 16'667, settings);
            ConnectionStatus connection;
            code = close_code_seen(
                standin, "c1: watching on Tessary", state,
                [&] { static_cast<void>(watch_camera(state, settings, 0, "", connection)); }, c.cut);
        }
        EXPECT_EQ(code, 1000) << c.what;
        test::ObsHost::release_and_wait(source);
    }
    set_module_pointer(nullptr);
}

}  // namespace
}  // namespace corvantine::plugin
