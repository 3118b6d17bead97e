/*
 * Tests that platform::performInBackground runs a shared object's method or a lambda on another
 * thread, holding the object only while it runs, and that platform::joinBackgroundThreads waits
 * until every started thread has finished.
 */
#include "services/BackgroundThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

struct Counter {
    std::atomic<int> runs{0};
    std::thread::id runner;
    void work() {
        runner = std::this_thread::get_id();
        ++runs;
    }
};

TEST(BackgroundThreadTest, RunsTheMethodOnAnotherThreadAndHoldsTheObjectUntilItReturns) {
    auto counter = std::make_shared<Counter>();
    std::weak_ptr<Counter> watch = counter;
    platform::performInBackground(counter, &Counter::work);
    auto observed = counter;  // keep it readable after the join
    // After this reset only observed and any copy held by the background thread own the Counter,
    // so watch can expire at the end only if that thread let its copy go.
    counter.reset();
    platform::joinBackgroundThreads();
    EXPECT_EQ(observed->runs.load(), 1);
    EXPECT_NE(observed->runner, std::this_thread::get_id());
    observed.reset();
    EXPECT_TRUE(watch.expired()) << "the thread must let go of the object when it ends";
}

TEST(BackgroundThreadTest, JoinWaitsForEveryStartedThread) {
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
        platform::performInBackground([&done] {
            // The sleep makes each thread outlast the loop, so a join that returned early would
            // leave done below 8.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++done;
        });
    }
    platform::joinBackgroundThreads();
    EXPECT_EQ(done.load(), 8);
}

}  // namespace
