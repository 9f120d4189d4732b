// The plug-in ID file and the Direct to OBS state built from it: kept, replaced,
// created, refused once for good; built once under concurrent first callers;
// shut down without calling anything it never started.

#include <gtest/gtest.h>
#include <obs-module.h>

#include <corvantine_platform/calls.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "obs_host.h"
#include "plugin/direct/direct_state.h"
#include "plugin/direct/plugin_id.h"
#include "plugin/lib/module.h"
#include "plugin_id_support.h"
#include "protocol/ws/percent_coding.h"
#include "support/platform_calls.h"

namespace {

namespace fs = std::filesystem;
using corvantine::plugin::DirectSlot;
using corvantine::plugin::DirectState;
using corvantine::plugin::load_or_create_plugin_id;
using corvantine::test::ObsHost;
using corvantine::test::fail_layer_call;
using corvantine::test::layer_call_count;
using corvantine::test::plugin_id::is_lower_hex_id;
using corvantine::test::plugin_id::kValid;
using corvantine::test::plugin_id::read_file;

constexpr const char* kOffLine = "[corvantine-camera] Direct to OBS is off: the plugin's ID could not be kept: ";

class PluginIdTest : public testing::Test {
protected:
    void SetUp() override {
        corvantine_platform::clear_call_failures();
        dir_ = fs::temp_directory_path() /
               ("corvantine-obs-id-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        ObsHost::get().clear_lines();
    }
    void TearDown() override {
        corvantine_platform::clear_call_failures();
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

struct FailureCase {
    const char* label;
    HRESULT status;   // of BCryptGenRandom; 0: it succeeds
    bool folder_is_file;
    const char* text;  // the error's text; nullptr: a file error
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }
};

const FailureCase kFailures[] = {
    {"random_unsuccessful", static_cast<HRESULT>(0xC0000001), false, "0xD0000001"},
    {"random_no_memory", static_cast<HRESULT>(0xC0000017), false, "0xD0000017"},
    {"folder_under_a_file", 0, true, nullptr},
};

class PluginIdFailure : public PluginIdTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(PluginIdFailure, IsAnErrorAndTurnsDirectToObsOffWithOneLine) {
    const FailureCase& c = GetParam();
    fs::create_directories(dir_);
    fs::path folder = dir_ / "corvantine-obs";
    if (c.folder_is_file) {
        std::ofstream(dir_ / "file") << "x";
        folder = dir_ / "file" / "corvantine-obs";
    }
    if (c.status != 0) fail_layer_call("BCryptGenRandom", c.status, 0, 0);

    const auto id = load_or_create_plugin_id(folder.string());
    ASSERT_FALSE(id);
    if (c.text != nullptr) {
        EXPECT_EQ(id.error().text, c.text);
    } else {
        EXPECT_EQ(id.error().text, "Not a directory (os error 20)");
    }
    EXPECT_FALSE(fs::exists(folder / "obs-id"));

    DirectSlot slot;
    const unsigned calls_before = layer_call_count("BCryptGenRandom");
    int folder_asked = 0;
    const auto folder_of = [&] {
        ++folder_asked;
        return folder.string();
    };
    const auto no_connector = [] { return corvantine::protocol::UsbmuxConnector{}; };
    EXPECT_EQ(slot.get(folder_of, false, no_connector), nullptr);
    // Never tried again: the folder is not asked for and no random bytes are drawn.
    EXPECT_EQ(slot.get(folder_of, false, no_connector), nullptr);
    EXPECT_EQ(slot.built(), nullptr);
    EXPECT_EQ(folder_asked, 1);
    EXPECT_EQ(layer_call_count("BCryptGenRandom") - calls_before, 1u);
    const auto lines = ObsHost::get().lines_containing("Direct to OBS is off");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], kOffLine + id.error().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginIdFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PluginIdTest, ConcurrentFirstCallersShareTheOneStateBuilt) {
    DirectSlot slot;
    std::atomic<int> folder_asked{0};
    std::atomic<int> connectors_made{0};
    const auto folder_of = [&] {
        ++folder_asked;
        return (dir_ / "corvantine-obs").string();
    };
    const auto connector = [&] {
        ++connectors_made;
        return corvantine::protocol::UsbmuxConnector(corvantine::protocol::connect_usbmux);
    };
    constexpr int kCallers = 8;
    std::vector<std::shared_ptr<DirectState>> seen(kCallers);
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = slot.get(folder_of, true, connector);
        });
    }
    go.store(true);
    for (std::thread& t : callers) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (const auto& state : seen) EXPECT_EQ(state, seen[0]);
    EXPECT_EQ(slot.built(), seen[0]);
    EXPECT_EQ(folder_asked.load(), 1);
    EXPECT_EQ(connectors_made.load(), 1);
    const DirectState& state = *seen[0];
    EXPECT_EQ(state.plugin_id, read_file(dir_ / "corvantine-obs" / "obs-id"));
    EXPECT_TRUE(corvantine::protocol::is_valid_id(state.plugin_id));
    EXPECT_TRUE(state.usb_connector.has_value());
    EXPECT_NE(state.registry, nullptr);
    EXPECT_NE(state.browse, nullptr);
    EXPECT_FALSE(state.follower_start.has_value());
    EXPECT_TRUE(ObsHost::get().lines_containing("[corvantine-camera]").empty());
    corvantine::plugin::shutdown_direct(*seen[0]);
}

TEST_F(PluginIdTest, CableOffBuildsNoConnector) {
    DirectSlot slot;
    bool asked = false;
    const auto state = slot.get([&] { return (dir_ / "corvantine-obs").string(); }, false, [&] {
        asked = true;
        return corvantine::protocol::UsbmuxConnector{};
    });
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(asked);
    EXPECT_FALSE(state->usb_connector.has_value());
}

TEST(DirectShutdown, UnloadBeforeAnyUseCallsNothing) {
    corvantine_platform::start_call_log();
    corvantine::plugin::unload_module();
    EXPECT_EQ(corvantine_platform::take_call_log(), std::vector<std::string>{});
}

TEST(DirectShutdown, FreshStateOnlyDropsItsBrowseAndStopsForGood) {
    const auto state = corvantine::plugin::new_direct_state("host", kValid, std::nullopt);
    corvantine_platform::start_call_log();
    corvantine::plugin::shutdown_direct(*state);
    // Browsing never started, so nothing is cancelled.
    EXPECT_EQ(corvantine_platform::take_call_log(), std::vector<std::string>{});
    const std::lock_guard hold(state->lock);
    EXPECT_TRUE(state->stopping);
    EXPECT_EQ(state->browse, nullptr);
    EXPECT_FALSE(state->follower.has_value());
}

TEST(DirectShutdown, SetsEveryLinkStopFlagAndEmptiesTheLinks) {
    const auto state = corvantine::plugin::new_direct_state("host", kValid, std::nullopt);
    auto a = std::make_shared<corvantine::plugin::PhoneLink>("cam-a");
    auto b = std::make_shared<corvantine::plugin::PhoneLink>("cam-b");
    {
        const std::lock_guard hold(state->lock);
        state->links = {{"cam-a", a}, {"cam-b", b}};
        // A finished thread is joined like any other.
        auto done = std::make_shared<std::atomic<bool>>(false);
        state->direct_threads.push_back({std::thread([done] { done->store(true); }), done});
    }
    corvantine::plugin::shutdown_direct(*state);
    EXPECT_TRUE(a->stop.load());
    EXPECT_TRUE(b->stop.load());
    const std::lock_guard hold(state->lock);
    EXPECT_TRUE(state->links.empty());
    EXPECT_TRUE(state->direct_threads.empty());
}

}  // namespace
