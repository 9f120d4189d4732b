// What this layer adds to real libobs 29 of the libobs 32.0 interface: the
// main-rendered callback, source uuids, and the test host's filter_add call.

#include <obs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/obs_gaps.h"
#include "obs_host.h"

using corvantine::test::ObsHost;
using namespace std::chrono_literals;

namespace {

// Waits until `done` holds, for at most `limit`.
template <class Done>
bool await(std::mutex& lock, std::condition_variable& changed, Done done, std::chrono::milliseconds limit = 20s) {
    // The predicate is checked under the lock. The result is false only if `limit` passes with
    // `done` still false.
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, limit, done);
}

// Counts the frames OBS rendered since it was added.
struct FrameCounter {
    std::mutex lock;
    std::condition_variable changed;
    int frames = 0;
    // This starts true and is ANDed with each frame's graphics-context check, so a single call
    // made outside the graphics thread leaves it false for good.
    bool in_graphics = true;
    // Runs as the main-rendered callback with the counter as its parameter. It counts under the
    // lock and wakes any waiter.
    static void rendered(void* param) {
        auto* c = static_cast<FrameCounter*>(param);
        std::lock_guard<std::mutex> hold(c->lock);
        ++c->frames;
        c->in_graphics = c->in_graphics && gs_get_context() != nullptr;
        c->changed.notify_all();
    }
    bool wait_for(int count) {
        return await(lock, changed, [&] { return frames >= count; });
    }
};

TEST(MainRendered, RunsOnTheGraphicsThreadOncePerFrameUntilRemoved) {
    (void)ObsHost::get();
    FrameCounter counter;
    // The counter's address is the callback parameter, so it must stay registered no longer than
    // it lives. That is why each test removes it before returning.
    obs_add_main_rendered_callback(&FrameCounter::rendered, &counter);
    ASSERT_TRUE(counter.wait_for(3));
    obs_remove_main_rendered_callback(&FrameCounter::rendered, &counter);
    int after_removal;
    {
        std::lock_guard<std::mutex> hold(counter.lock);
        EXPECT_TRUE(counter.in_graphics);
        after_removal = counter.frames;
    }
    // Three more frames that another callback sees, and none of them reaches the removed one.
    FrameCounter witness;
    obs_add_main_rendered_callback(&FrameCounter::rendered, &witness);
    ASSERT_TRUE(witness.wait_for(3));
    obs_remove_main_rendered_callback(&FrameCounter::rendered, &witness);
    std::lock_guard<std::mutex> hold(counter.lock);
    EXPECT_EQ(counter.frames, after_removal);
}

// A callback that holds the first call it gets until it is let go.
struct HeldCall {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool let_go = false;
    int ended_at = -1;
    std::atomic<int>* sequence = nullptr;
    static void rendered(void* param) {
        auto* h = static_cast<HeldCall*>(param);
        std::unique_lock<std::mutex> hold(h->lock);
        // Only the first call is held; any later call returns at once. `wait` releases the lock
        // while held, so a later call can still enter.
        if (h->entered) return;
        h->entered = true;
        h->changed.notify_all();
        h->changed.wait(hold, [&] { return h->let_go; });
        // The end of the held call takes the next sequence number, so it can be ordered against
        // the removal's return.
        h->ended_at = (*h->sequence)++;
    }
};

TEST(MainRendered, RemovalWaitsForTheCallInFlight) {
    (void)ObsHost::get();
    std::atomic<int> sequence{0};
    HeldCall held;
    held.sequence = &sequence;
    obs_add_main_rendered_callback(&HeldCall::rendered, &held);
    ASSERT_TRUE(await(held.lock, held.changed, [&] { return held.entered; }));
    std::atomic<int> removed_at{-1};
    // The removal runs on another thread because it is expected to block while the callback is
    // held.
    std::thread remover([&] {
        obs_remove_main_rendered_callback(&HeldCall::rendered, &held);
        removed_at = sequence++;
    });
    // While the call is held the removal cannot end; a second is plenty for it to go wrong.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(removed_at.load(), -1);
    {
        std::lock_guard<std::mutex> hold(held.lock);
        held.let_go = true;
        held.changed.notify_all();
    }
    remover.join();
    std::lock_guard<std::mutex> hold(held.lock);
    EXPECT_GE(held.ended_at, 0);
    // The held call took its number before the removal took its own, so the removal returned only
    // after the call ended.
    EXPECT_LT(held.ended_at, removed_at.load());
}

TEST(MainRendered, RemovalTakesOneOfTwoAlikeAndLeavesTheOther) {
    (void)ObsHost::get();
    FrameCounter counter;
    obs_add_main_rendered_callback(&FrameCounter::rendered, &counter);
    obs_add_main_rendered_callback(&FrameCounter::rendered, &counter);
    // One of the two identical registrations is removed and the other keeps firing, so the counter
    // can still reach 2 frames.
    obs_remove_main_rendered_callback(&FrameCounter::rendered, &counter);
    // Removing what was never added changes nothing.
    int unrelated = 0;
    obs_remove_main_rendered_callback(&FrameCounter::rendered, &unrelated);
    EXPECT_TRUE(counter.wait_for(2));
    // This takes the remaining registration, so the stack counter is not called after the test
    // ends.
    obs_remove_main_rendered_callback(&FrameCounter::rendered, &counter);
}

// A do-nothing input and filter, registered in this program.
const char* type_name(void*) { return "Test"; }
// The source itself serves as the source's data, so `obs_obj_get_data` returns the source and
// `record_filter_add` can cast `data` back to one.
void* make_data(obs_data_t*, obs_source_t* source) { return source; }
void no_data(void*) {}

void register_test_types() {
    // Both the uuid test and the filter test call this, and each type id is registered only once
    // per program.
    static bool registered = false;
    if (registered) return;
    registered = true;
    obs_source_info input{};
    input.id = "corvantine_test_plain_input";
    input.type = OBS_SOURCE_TYPE_INPUT;
    input.output_flags = OBS_SOURCE_VIDEO;
    input.get_name = type_name;
    input.create = make_data;
    input.destroy = no_data;
    obs_register_source(&input);
    // The filter copies the input's callbacks and changes only the id and type. The second filter
    // id gets the same callbacks but no host filter_add.
    obs_source_info filter = input;
    filter.id = "corvantine_test_plain_filter";
    filter.type = OBS_SOURCE_TYPE_FILTER;
    obs_register_source(&filter);
    filter.id = "corvantine_test_other_filter";
    obs_register_source(&filter);
}

TEST(SourceUuid, EachSourceHasItsOwnForItsLife) {
    (void)ObsHost::get();
    register_test_types();
    obs_source_t* first = obs_source_create("corvantine_test_plain_input", "first", nullptr, nullptr);
    obs_source_t* second = obs_source_create("corvantine_test_plain_input", "second", nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::string uuid = obs_source_get_uuid(first);
    // A version 4 uuid: 8-4-4-4-12 lower-case hex digits, version 4, variant 8 to b.
    const auto version4 = [](const std::string& text) {
        // Checks a 36-character uuid. Dashes must be at indexes 8, 13, 18 and 23 and nowhere else,
        // and the other characters must be lower-case hex. Index 14 holds the version and index 19
        // the variant.
        if (text.size() != 36) return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            const char c = text[i];
            if (dash != (c == '-')) return false;
            if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
    };
    EXPECT_TRUE(version4(uuid)) << uuid;
    EXPECT_EQ(obs_source_get_uuid(first), obs_source_get_uuid(first));
    EXPECT_NE(uuid, obs_source_get_uuid(second));
    obs_source_set_name(first, "renamed");
    // Renaming does not change the uuid.
    EXPECT_EQ(uuid, obs_source_get_uuid(first));
    EXPECT_EQ(obs_source_get_uuid(nullptr), nullptr);
    ObsHost::release_and_wait(second);
    ObsHost::release_and_wait(first);
}

struct FilterAddCall {
    void* data = nullptr;
    obs_source_t* parent = nullptr;
    obs_source_t* parent_seen_by_filter = nullptr;
    int calls = 0;
};
// Global because the callback gets only the filter's data and the parent, with no context pointer;
// the test resets it right before the add it checks.
FilterAddCall g_call;

void record_filter_add(void* data, obs_source_t* parent) {
    ++g_call.calls;
    g_call.data = data;
    g_call.parent = parent;
    // Asking the filter for its parent from inside the call shows whether the filter was already
    // attached when this ran.
    g_call.parent_seen_by_filter = obs_filter_get_parent(static_cast<obs_source_t*>(data));
}

TEST(HostFilterAdd, TheFilterTypesFilterAddFollowsTheAdd) {
    ObsHost& host = ObsHost::get();
    register_test_types();
    // Only the plain filter type gets the hook; the other filter type stays without one.
    host.set_filter_add("corvantine_test_plain_filter", record_filter_add);
    obs_source_t* parent = obs_source_create("corvantine_test_plain_input", "parent", nullptr, nullptr);
    obs_source_t* filter = obs_source_create_private("corvantine_test_plain_filter", "filter", nullptr);
    obs_source_t* other = obs_source_create_private("corvantine_test_other_filter", "other", nullptr);
    g_call = {};
    host.add_filter(parent, filter);
    EXPECT_EQ(g_call.calls, 1);
    // The hook gets the filter's data, which `make_data` made the filter source itself.
    EXPECT_EQ(g_call.data, obs_obj_get_data(filter));
    EXPECT_EQ(g_call.parent, parent);
    // OBS calls it once the filter is on its parent.
    EXPECT_EQ(g_call.parent_seen_by_filter, parent);
    // A type without a filter_add is added as before.
    host.add_filter(parent, other);
    // The count stays at 1 because the other type has no hook, yet that filter is still attached
    // to the parent.
    EXPECT_EQ(g_call.calls, 1);
    EXPECT_EQ(obs_filter_get_parent(other), parent);
    // Filters are detached before they and the parent are released.
    obs_source_filter_remove(parent, other);
    obs_source_filter_remove(parent, filter);
    ObsHost::release_and_wait(other);
    ObsHost::release_and_wait(filter);
    ObsHost::release_and_wait(parent);
}

}  // namespace
