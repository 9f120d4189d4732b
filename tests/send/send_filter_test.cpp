// The send filter in real libobs: one active filter per parent, its showing
// reference, its settings generations and its worker's life.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "obs_host.h"
#include "plugin/send/filter/send_filter.h"
#include "plugin/threads_named.h"
#include "plugin/source_status.h"
#include "send_filter_support.h"

namespace corvantine::test {
namespace {

// How many showing references the parent holds, counted down and put back.
int showing_references(obs_source_t* parent) {
    // Counts by taking references away until `obs_source_showing` turns false, then puts the same
    // number back. E.g. two references give two decrements, count 2 and two increments. More than
    // 8 reads as 8.
    int count = 0;
    while (obs_source_showing(parent) && count < 8) {
        obs_source_dec_showing(parent);
        ++count;
    }
    for (int i = 0; i < count; ++i) obs_source_inc_showing(parent);
    return count;
}

class SendFilterInObs : public testing::Test {
protected:
    // Mode is set to Idle before any filter exists, so every worker starts idle; a private scene
    // serves as the parent.
    void SetUp() override {
        use_obs_adapter();
        register_test_send_filter();
        set_worker_mode(WorkerMode::Idle);
        scene_ = obs_scene_create_private("send parent");
        parent_ = obs_scene_get_source(scene_);
    }
    // Filters go before the scene, and the destroy queue is drained so no worker or source from
    // this test outlives it.
    void TearDown() override {
        for (obs_source_t* filter : filters_) remove_send_filter(parent_, filter);
        obs_scene_release(scene_);
        obs_wait_for_destroy_queue();
    }
    obs_source_t* add(const char* name, const std::string& settings = "{}") {
        filters_.push_back(add_send_filter(parent_, name, settings));
        return filters_.back();
    }
    // Erased from `filters_` first so TearDown does not remove the same filter again.
    void remove(obs_source_t* filter) {
        std::erase(filters_, filter);
        remove_send_filter(parent_, filter);
    }

    obs_scene_t* scene_ = nullptr;
    obs_source_t* parent_ = nullptr;
    std::vector<obs_source_t*> filters_;
};

enum class Step { DisableFirst, EnableFirst, RemoveFirst, DisableSecond };

// The expected outcome after the steps: each filter's status (null when absent) and how many
// showing references the parent holds.
struct RegistryCase {
    const char* label;
    bool two_filters;
    std::vector<Step> steps;
    const char* first_status;   // nullptr when removed
    const char* second_status;  // nullptr without a second filter
    int showing;
};

void PrintTo(const RegistryCase& c, std::ostream* out) { *out << c.label; }

class SenderRegistryTable : public SendFilterInObs, public testing::WithParamInterface<RegistryCase> {};

// Status texts compared through `status_of`: the active filter's, and that of an enabled filter
// behind an earlier active one.
constexpr const char* kActive = "No picture from this source";
constexpr const char* kSecond = "Already sending from this source";

// The parent must start with no showing reference; after the steps, exactly one is expected while
// any filter is enabled and none otherwise.
TEST_P(SenderRegistryTable, EarliestEnabledFilterIsActiveAndHoldsOneShowingReference) {
    const RegistryCase& c = GetParam();
    ASSERT_EQ(showing_references(parent_), 0);
    obs_source_t* first = add("first");
    obs_source_t* second = c.two_filters ? add("second") : nullptr;
    for (Step step : c.steps) {
        switch (step) {
            case Step::DisableFirst: obs_source_set_enabled(first, false); break;
            case Step::EnableFirst: obs_source_set_enabled(first, true); break;
            // The comma expression also nulls `first`, so later steps and checks skip the removed
            // filter.
            case Step::RemoveFirst: remove(first), first = nullptr; break;
            case Step::DisableSecond: obs_source_set_enabled(second, false); break;
        }
    }
    if (first != nullptr) {
        EXPECT_EQ(status_of(first), c.first_status);
        // The active flag must agree with the status: true exactly when the status is kActive.
        EXPECT_EQ(send_state_of(first)->active.load(), c.first_status == std::string(kActive));
    }
    if (second != nullptr) {
        EXPECT_EQ(status_of(second), c.second_status);
        EXPECT_EQ(send_state_of(second)->active.load(), c.second_status == std::string(kActive));
    }
    EXPECT_EQ(showing_references(parent_), c.showing);
}

// E.g. first_disabled: the second filter takes over as active and the showing count stays 1, never
// 2 or 0.
INSTANTIATE_TEST_SUITE_P(
    Filters, SenderRegistryTable,
    testing::Values(RegistryCase{"one", false, {}, kActive, nullptr, 1},
                    RegistryCase{"one_disabled", false, {Step::DisableFirst}, "Off", nullptr, 0},
                    RegistryCase{"one_enabled_again", false, {Step::DisableFirst, Step::EnableFirst}, kActive,
                                 nullptr, 1},
                    RegistryCase{"two", true, {}, kActive, kSecond, 1},
                    RegistryCase{"first_disabled", true, {Step::DisableFirst}, "Off", kActive, 1},
                    RegistryCase{"first_removed", true, {Step::RemoveFirst}, nullptr, kActive, 1},
                    RegistryCase{"first_back", true, {Step::DisableFirst, Step::EnableFirst}, kActive, kSecond, 1},
                    RegistryCase{"second_disabled", true, {Step::DisableSecond}, kActive, "Off", 1},
                    RegistryCase{"both_disabled", true, {Step::DisableFirst, Step::DisableSecond}, "Off", "Off", 0}),
    [](const testing::TestParamInfo<RegistryCase>& info) { return std::string(info.param.label); });

// Calls the add and remove hooks directly a second time: a repeated add keeps the same state and
// one showing reference. A repeated remove leaves no state, no reference and one start/end pair.
TEST_F(SendFilterInObs, AddAndRemoveTwiceChangeNothingMore) {
    clear_worker_events();
    obs_source_t* filter = add("twice");
    auto state = send_state_of(filter);
    send::send_filter_add(obs_obj_get_data(filter), parent_);
    EXPECT_EQ(send_state_of(filter), state);
    EXPECT_EQ(showing_references(parent_), 1);

    send::send_filter_remove(obs_obj_get_data(filter), parent_);
    send::send_filter_remove(obs_obj_get_data(filter), parent_);
    EXPECT_EQ(send_state_of(filter), nullptr);
    EXPECT_EQ(showing_references(parent_), 0);
    EXPECT_TRUE(state->stop.load());
    // Waited for because the worker thread logs its end after the stop flag is set.
    EXPECT_TRUE(eventually([] { return worker_events().size() == 2; }));
    const std::string uuid = obs_source_get_uuid(parent_);
    EXPECT_EQ(worker_events(), (std::vector<std::string>{"start " + uuid, "end " + uuid}));
}

// Checks that the first worker's end is logged before the second's start and that only one worker
// thread remains.
TEST_F(SendFilterInObs, AddedAgainJoinsTheFirstWorkerBeforeTheSecondStarts) {
    clear_worker_events();
    obs_source_t* filter = add("again");
    // Waits until the first worker thread runs, so the removal stops a started worker.
    ASSERT_TRUE(threads_named_become("corvantine-send", 1));
    send::send_filter_remove(obs_obj_get_data(filter), parent_);
    send::send_filter_add(obs_obj_get_data(filter), parent_);
    ASSERT_TRUE(eventually([] { return worker_events().size() == 3; }));
    const std::string uuid = obs_source_get_uuid(parent_);
    EXPECT_EQ(worker_events(), (std::vector<std::string>{"start " + uuid, "end " + uuid, "start " + uuid}));
    EXPECT_TRUE(threads_named_become("corvantine-send", 1));
    EXPECT_EQ(showing_references(parent_), 1);
}

TEST_F(SendFilterInObs, DestroyedWhileAttachedStillStopsItsWorkerAndLetsGoOfTheParent) {
    clear_worker_events();
    register_test_send_filter();
    // A filter OBS never put on the parent, so destroy comes without a remove.
    obs_source_t* filter = obs_source_create_private(send::kSendFilterId, "stray", nullptr);
    // Attached by hand, so only destruction is left to detach it.
    send::send_filter_add(obs_obj_get_data(filter), parent_);
    ASSERT_EQ(showing_references(parent_), 1);
    // Dropping the last reference destroys the filter without any remove hook.
    ObsHost::release_and_wait(filter);
    const std::string uuid = obs_source_get_uuid(parent_);
    EXPECT_EQ(worker_events(), (std::vector<std::string>{"start " + uuid, "end " + uuid}));
    EXPECT_EQ(showing_references(parent_), 0);
    // The capture's callback is gone with it: frames drawn from now on touch nothing freed.
    wait_for_source_ticks();
}

TEST_F(SendFilterInObs, StatusAfterAttachIsNeverOff) {
    // The worker starts once the registry has placed the filter, so the first
    // thing it can see is the active role.
    obs_source_t* filter = add("placed");
    // Checked right after `add` returns, with no wait.
    auto state = send_state_of(filter);
    EXPECT_FALSE(state->disabled.load());
    EXPECT_TRUE(state->active.load());
    EXPECT_EQ(status_of(filter), kActive);
}

// After a direct remove, `status_of` gives an empty string rather than Off.
TEST_F(SendFilterInObs, DetachedFilterShowsNoStatus) {
    obs_source_t* filter = add("detached");
    send::send_filter_remove(obs_obj_get_data(filter), parent_);
    EXPECT_EQ(status_of(filter), "");
}

// Settings generations.

struct GenerationCase {
    const char* label;
    const char* before;
    const char* after;
    // Expected `settings_generation` after the one update, starting from 0.
    std::uint64_t raised_by;
};

void PrintTo(const GenerationCase& c, std::ostream* out) { *out << c.label; }

class SendSettingsGenerations : public SendFilterInObs, public testing::WithParamInterface<GenerationCase> {};

// After the update, `state->hub` and `hub_id` must match the new JSON; keys absent from it read as
// empty strings through `obs_data_get_string`.
TEST_P(SendSettingsGenerations, UpdateRaisesTheGenerationOnlyOnAChange) {
    const GenerationCase& c = GetParam();
    obs_source_t* filter = add("generations", c.before);
    auto state = send_state_of(filter);
    ASSERT_EQ(state->settings_generation.load(), 0u);
    obs_data_t* settings = obs_data_create_from_json(c.after);
    obs_source_update(filter, settings);
    obs_data_release(settings);
    // Waited for because updates are applied on a later graphics tick.
    wait_for_source_ticks();
    EXPECT_EQ(state->settings_generation.load(), c.raised_by);
    obs_data_t* now = obs_data_create_from_json(c.after);
    std::lock_guard<std::mutex> hold(state->settings_lock);
    EXPECT_EQ(state->hub, obs_data_get_string(now, "hub"));
    EXPECT_EQ(state->hub_id, obs_data_get_string(now, "hub_id"));
    obs_data_release(now);
}

// However many fields change in one update, the generation rises by 1; a change only to version
// does not raise it.
INSTANTIATE_TEST_SUITE_P(
    Updates, SendSettingsGenerations,
    testing::Values(
        GenerationCase{"unchanged", R"({"hub":"10.0.0.2","hub_id":"a"})", R"({"hub":"10.0.0.2","hub_id":"a"})", 0},
        GenerationCase{"version_only", R"({"hub":"h"})", R"({"hub":"h","version":"2.0.0"})", 0},
        GenerationCase{"hub", R"({"hub":"10.0.0.2"})", R"({"hub":"10.0.0.3"})", 1},
        GenerationCase{"hub_id", R"({"hub":"h","hub_id":"a"})", R"({"hub":"h","hub_id":"b"})", 1},
        GenerationCase{"both", R"({"hub":"h","hub_id":"a"})", R"({"hub":"g","hub_id":"b"})", 1},
        GenerationCase{"cleared", R"({"hub":"h","hub_id":"a"})", R"({"hub":"","hub_id":""})", 1},
        // A byte comparison: only the case differs.
        GenerationCase{"case", R"({"hub":"Host"})", R"({"hub":"host"})", 1}),
    [](const testing::TestParamInfo<GenerationCase>& info) { return std::string(info.param.label); });

TEST_F(SendFilterInObs, DefaultsAreEmptyHubAndVersion110) {
    register_test_send_filter();
    obs_data_t* defaults = obs_get_source_defaults(send::kSendFilterId);
    EXPECT_STREQ(obs_data_get_string(defaults, "hub"), "");
    EXPECT_STREQ(obs_data_get_string(defaults, "hub_id"), "");
    EXPECT_STREQ(obs_data_get_string(defaults, "version"), "1.1.0");
    obs_data_release(defaults);
    EXPECT_STREQ(obs_source_get_display_name(send::kSendFilterId), "Send to Corvantine");
}

// The filter takes updates before it has a parent. The attachment then starts from the latest
// settings with generation 0, so earlier changes are not counted.
TEST_F(SendFilterInObs, UpdateBeforeAttachIsTakenByTheAttachment) {
    register_test_send_filter();
    obs_data_t* settings = obs_data_create_from_json(R"({"hub":"first"})");
    obs_source_t* filter = obs_source_create_private(send::kSendFilterId, "early", settings);
    obs_data_release(settings);
    settings = obs_data_create_from_json(R"({"hub":"second","hub_id":"id2"})");
    obs_source_update(filter, settings);
    obs_data_release(settings);
    wait_for_source_ticks();
    EXPECT_EQ(filter_hub_of(filter), "second");

    ObsHost::get().add_filter(parent_, filter);
    // Tracked so TearDown removes it like the others.
    filters_.push_back(filter);
    auto state = send_state_of(filter);
    EXPECT_EQ(state->settings_generation.load(), 0u);
    std::lock_guard<std::mutex> hold(state->settings_lock);
    EXPECT_EQ(state->hub, "second");
    EXPECT_EQ(state->hub_id, "id2");
}

// Lets a test hold the graphics thread inside a tick until `release` is set.
struct TickGate {
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
};

// Returns at once after release, so ticks that run before the callback is removed pass freely.
void hold_tick(void* data, float) {
    auto* gate = static_cast<TickGate*>(data);
    std::unique_lock<std::mutex> hold(gate->lock);
    if (gate->release) return;
    gate->holding = true;
    gate->changed.notify_all();
    gate->changed.wait(hold, [&] { return gate->release; });
}

TEST_F(SendFilterInObs, UpdateIsAppliedLaterOnTheGraphicsThread) {
    obs_source_t* filter = add("deferred", R"({"hub":"a"})");
    auto state = send_state_of(filter);
    TickGate gate;
    obs_add_tick_callback(hold_tick, &gate);
    {
        std::unique_lock<std::mutex> hold(gate.lock);
        // Proceeds only once the graphics thread is held inside `hold_tick`.
        ASSERT_TRUE(gate.changed.wait_for(hold, std::chrono::seconds(10), [&] { return gate.holding; }));
    }
    // The graphics thread is held inside its tick: an update applied at once would show now.
    obs_data_t* settings = obs_data_create_from_json(R"({"hub":"b"})");
    obs_source_update(filter, settings);
    obs_data_release(settings);
    // Both old values must still show while the tick is held.
    EXPECT_EQ(state->settings_generation.load(), 0u);
    EXPECT_EQ(filter_hub_of(filter), "a");
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.release = true;
    }
    // Released before removal so the held tick can return.
    gate.changed.notify_all();
    obs_remove_tick_callback(hold_tick, &gate);
    // The deferred update lands on a later tick, raising the generation once.
    EXPECT_TRUE(eventually([&] { return state->settings_generation.load() == 1; }));
    EXPECT_EQ(filter_hub_of(filter), "b");
}

// A rename is applied at once, not on a tick, and raises the generation each time, even when the
// name is unchanged.
TEST_F(SendFilterInObs, EveryRenameRaisesTheGenerationAndKeepsTheName) {
    obs_source_t* filter = add("renamed");
    auto state = send_state_of(filter);
    obs_source_set_name(parent_, "stage left");
    EXPECT_EQ(state->settings_generation.load(), 1u);
    {
        std::lock_guard<std::mutex> hold(state->name_lock);
        EXPECT_EQ(state->parent_name, "stage left");
    }
    // The same name again, as a signal OBS may send.
    calldata_t data{};
    calldata_set_string(&data, "new_name", "stage left");
    calldata_set_string(&data, "prev_name", "stage left");
    signal_handler_signal(obs_source_get_signal_handler(parent_), "rename", &data);
    calldata_free(&data);
    EXPECT_EQ(state->settings_generation.load(), 2u);
    std::lock_guard<std::mutex> hold(state->name_lock);
    EXPECT_EQ(state->parent_name, "stage left");
}

TEST_F(SendFilterInObs, AttachReadsTheParentsName) {
    obs_source_t* filter = add("named");
    auto state = send_state_of(filter);
    std::lock_guard<std::mutex> hold(state->name_lock);
    // The name given to the scene in SetUp.
    EXPECT_EQ(state->parent_name, "send parent");
}

}  // namespace
}  // namespace corvantine::test
