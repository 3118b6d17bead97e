/*
 * Exercises the shared platform::MainQueue: async from any thread only queues a task, drain runs
 * queued tasks on the calling thread in posting order and returns how many ran, tasks queued
 * during a drain run in that same drain, and the waker is called once per post.
 */
#include "services/MainQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(MainQueueTest, TasksFromOtherThreadsRunOnTheDrainingThreadInPostingOrder) {
    platform::MainQueue& queue = platform::MainQueue::shared();
    // The queue is a process-wide singleton, so this first drain clears tasks left by earlier
    // tests before anything is counted.
    queue.drain();

    std::vector<int> order;
    std::vector<std::thread::id> runners;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            queue.async([&order, &runners, i] {
                order.push_back(i);
                runners.push_back(std::this_thread::get_id());
            });
        }
    });
    poster.join();
    // The poster is joined first, so all 100 posts have been made; an empty vector then shows that
    // none of them ran on the posting thread.
    EXPECT_TRUE(order.empty()) << "tasks must wait for the main thread";

    EXPECT_EQ(queue.drain(), 100u);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
        EXPECT_EQ(runners[static_cast<size_t>(i)], std::this_thread::get_id());
    }
}

TEST(MainQueueTest, TaskQueuedByATaskRunsInTheSameDrainAfterTheOthers) {
    platform::MainQueue& queue = platform::MainQueue::shared();
    queue.drain();
    std::vector<char> order;
    queue.async([&] {
        order.push_back('a');
        queue.async([&] { order.push_back('c'); });
    });
    queue.async([&] { order.push_back('b'); });
    // The count of 3 includes 'c', which was queued while 'a' ran and so runs after 'b'.
    EXPECT_EQ(queue.drain(), 3u);
    EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c'}));
}

TEST(MainQueueTest, WakerIsCalledForEveryPost) {
    platform::MainQueue& queue = platform::MainQueue::shared();
    int wakes = 0;
    queue.setWaker([&] { ++wakes; });
    queue.async([] {});
    queue.async([] {});
    // The waker is cleared before the check so posts made by later tests never call into the
    // captured local counter.
    queue.setWaker(nullptr);
    EXPECT_EQ(wakes, 2);
    // The two empty tasks are drained so they are not counted by the next test's drain.
    queue.drain();
}

}  // namespace
