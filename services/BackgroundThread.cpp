#include "BackgroundThread.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

struct Registry {
    std::mutex mutex;
    std::vector<Worker> workers;
};

Registry& registry() {
    static Registry* instance = new Registry;  // outlives every static destructor
    return *instance;
}

// Joins the threads that have already returned, so the list stays short.
void reapFinished(std::vector<Worker>& workers) {
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void performInBackground(std::function<void()> work) {
    Registry& reg = registry();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(reg.mutex);
    reapFinished(reg.workers);
    // A started thread must reach the list: a failing push_back would destroy it joinable.
    reg.workers.reserve(reg.workers.size() + 1);
    reg.workers.push_back(Worker{std::thread([work = std::move(work), finished]() mutable {
                                     work();
                                     work = nullptr;  // let go of what the task holds before "finished"
                                     finished->store(true);
                                 }),
                                 finished});
}

void joinBackgroundThreads() {
    Registry& reg = registry();
    for (;;) {
        std::vector<Worker> workers;
        {
            std::lock_guard<std::mutex> lock(reg.mutex);
            if (reg.workers.empty()) {
                return;
            }
            workers.swap(reg.workers);
        }
        for (Worker& worker : workers) {
            if (worker.thread.get_id() == std::this_thread::get_id()) {
                worker.thread.detach();
            } else {
                worker.thread.join();
            }
        }
    }
}

}  // namespace platform
