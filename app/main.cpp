/*
 * Starts the application with AppDelegate as delegate and Document as document class.
 */
#include "app/AppDelegate.h"
#include "app/Document.h"
#include "window/Application.h"

int main(int argc, char* argv[]) { return platform::ApplicationMain<AppDelegate, Document>(argc, argv); }
