// The ring queue against std::deque doing the same operations, and the
// lifetime of what it holds.

#include "common/ring_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace corvantine {
namespace {

template <class T>
std::vector<T> contents(const RingQueue<T>& queue) {
    return std::vector<T>(queue.begin(), queue.end());
}

TEST(RingQueue, AgreesWithADequeThroughRandomOperations) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        std::mt19937_64 random(seed);
        RingQueue<int> queue;
        std::deque<int> model;
        int next = 0;
        for (int step = 0; step < 3'000; ++step) {
            // Pushes outweigh removals early on, so the queue grows across
            // several sizes and wraps around its storage.
            const unsigned op = random() % (step < 1'500 ? 10 : 7);
            if (op <= 2 || model.empty() || op >= 7) {
                queue.push_back(next);
                model.push_back(next++);
            } else if (op == 3) {
                queue.pop_front();
                model.pop_front();
            } else if (op == 4) {
                queue.pop_back();
                model.pop_back();
            } else if (op == 5) {
                const std::size_t at = random() % model.size();
                queue.erase_at(at);
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            } else {
                const int wanted = model[random() % model.size()];
                auto found = std::find(queue.begin(), queue.end(), wanted);
                ASSERT_NE(found, queue.end());
                queue.erase(found);
                model.erase(std::find(model.begin(), model.end(), wanted));
            }
            ASSERT_EQ(queue.size(), model.size()) << "seed " << seed << " step " << step;
            ASSERT_EQ(contents(queue), std::vector<int>(model.begin(), model.end())) << "seed " << seed << " step " << step;
            if (!model.empty()) {
                ASSERT_EQ(queue.front(), model.front());
                ASSERT_EQ(queue.back(), model.back());
                ASSERT_EQ(queue[model.size() / 2], model[model.size() / 2]);
            }
        }
        queue.clear();
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(queue.begin(), queue.end());
    }
}

TEST(RingQueue, AnElementIsDestroyedWhenItLeavesNotWhenItsPlaceIsReused) {
    RingQueue<std::shared_ptr<int>> queue;
    std::vector<std::weak_ptr<int>> watched;
    for (int i = 0; i < 5; ++i) {
        auto value = std::make_shared<int>(i);
        watched.push_back(value);
        queue.push_back(std::move(value));
    }
    queue.pop_front();
    EXPECT_TRUE(watched[0].expired()) << "popped from the front";
    queue.pop_back();
    EXPECT_TRUE(watched[4].expired()) << "popped from the back";
    queue.erase_at(1);
    EXPECT_TRUE(watched[2].expired()) << "erased from the middle";
    EXPECT_FALSE(watched[1].expired());
    EXPECT_FALSE(watched[3].expired());
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(*queue[0], 1);
    EXPECT_EQ(*queue[1], 3);
    queue.clear();
    EXPECT_TRUE(watched[1].expired());
    EXPECT_TRUE(watched[3].expired());
}

TEST(RingQueue, MovesOnlyValuesAcrossGrowth) {
    RingQueue<std::unique_ptr<int>> queue;
    for (int i = 0; i < 40; ++i) {
        queue.push_back(std::make_unique<int>(i));
        if (i % 3 == 0) queue.pop_front();  // the head walks, so growth meets a wrapped queue
    }
    int expected = 14;
    for (const auto& value : queue) EXPECT_EQ(*value, expected++);
    EXPECT_EQ(expected, 40);
}

TEST(RingQueue, AQueueMovedFromIsEmptyAndUsable) {
    RingQueue<int> queue;
    for (int i = 0; i < 12; ++i) queue.push_back(i);
    queue.pop_front();
    RingQueue<int> taken = std::move(queue);
    EXPECT_EQ(taken.size(), 11u);
    EXPECT_EQ(taken.front(), 1);
    EXPECT_TRUE(queue.empty());  // NOLINT(bugprone-use-after-move): a moved-from queue is empty by promise
    queue.push_back(40);
    EXPECT_EQ(contents(queue), std::vector<int>{40});
    taken = std::move(queue);
    EXPECT_EQ(contents(taken), std::vector<int>{40});
    EXPECT_TRUE(queue.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace corvantine
