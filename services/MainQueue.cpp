/*
 * A locked task queue: any thread posts, and one thread runs the tasks in posting order. Posting
 * wakes waiting drainers and calls an optional waker.
 */
#include "MainQueue.h"

namespace platform {

MainQueue& MainQueue::shared() {
    static MainQueue* queue = new MainQueue;  // never destroyed: tasks may be posted during exit
    return *queue;
}

void MainQueue::async(Task task) {
    Waker waker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        // The waker is copied under the lock and called after it is released, so a waker that
        // posts does not deadlock on the mutex.
        waker = waker_;
    }
    posted_.notify_all();
    if (waker) {
        waker();
    }
}

std::size_t MainQueue::drain() {
    std::size_t ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) {
                return ran;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Each task runs with the lock released, so it may post more tasks, which run in this same
        // drain.
        task();
        ++ran;
    }
}

std::size_t MainQueue::drainWaiting(std::chrono::milliseconds timeout) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        posted_.wait_for(lock, timeout, [this] { return !tasks_.empty(); });
    }
    return drain();
}

void MainQueue::setWaker(Waker waker) {
    std::lock_guard<std::mutex> lock(mutex_);
    waker_ = std::move(waker);
}

std::size_t MainQueue::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

}  // namespace platform
