#pragma once

#include "window/ApplicationDelegate.h"

// The application's delegate: it takes part in start-up and shutdown and
// needs to do nothing at either.
class AppDelegate : public platform::ApplicationDelegate {
public:
    void applicationDidFinishLaunching(const platform::Notification& notification) override;
    void applicationWillTerminate(const platform::Notification& notification) override;
};
