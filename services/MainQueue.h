#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

// The main thread's serial queue: tasks posted from any thread run later on the
// main thread, one at a time, in posting order. In the application the event
// loop drains it (a waker posted to the loop); tests and command-line tools
// drain it themselves.
class MainQueue {
public:
    using Task = std::function<void()>;
    using Waker = std::function<void()>;

    static MainQueue& shared();

    void async(Task task);

    // Runs every task queued so far, and those they queue, on the calling thread.
    // Returns how many ran.
    std::size_t drain();

    // Waits until a task is queued or the timeout passes, then drains.
    std::size_t drainWaiting(std::chrono::milliseconds timeout);

    // Called after every post, from the posting thread; the event loop's hook.
    void setWaker(Waker waker);

    std::size_t pending() const;

private:
    MainQueue() = default;

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Task> tasks_;
    Waker waker_;
};

// dispatch_async(dispatch_get_main_queue(), task)
inline void dispatchAsyncMain(MainQueue::Task task) { MainQueue::shared().async(std::move(task)); }

}  // namespace platform
