#pragma once

#include <string>

namespace platform {

// A notification that the application sends its delegate (NSNotification).
struct Notification {
    std::string name;
};

constexpr const char* kApplicationDidFinishLaunchingNotification = "NSApplicationDidFinishLaunchingNotification";
constexpr const char* kApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

// Takes part in the application's start-up and shutdown (NSApplicationDelegate).
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;

    // Launching has finished; the first document is opened right after.
    virtual void applicationDidFinishLaunching(const Notification&) {}
    // The event loop has ended; the documents close right after.
    virtual void applicationWillTerminate(const Notification&) {}
};

}  // namespace platform
