#pragma once

#include <functional>
#include <memory>

namespace platform {

// Starts `work` on a new thread and returns at once (performSelectorInBackground).
// Every thread started here is joined by joinBackgroundThreads(), which the
// application calls before the process's static state is released.
void performInBackground(std::function<void()> work);

// Runs `method` on `object` on a new thread; the thread holds the object until
// the method returns.
template <typename T>
void performInBackground(std::shared_ptr<T> object, void (T::*method)()) {
    performInBackground([object = std::move(object), method] { ((*object).*method)(); });
}

// Waits for every thread started by performInBackground.
void joinBackgroundThreads();

}  // namespace platform
