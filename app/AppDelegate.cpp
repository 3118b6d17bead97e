/*
 * Empty launch and termination handlers for the application's delegate.
 */
#include "AppDelegate.h"

void AppDelegate::applicationDidFinishLaunching(const platform::Notification&) {}

void AppDelegate::applicationWillTerminate(const platform::Notification&) {}
