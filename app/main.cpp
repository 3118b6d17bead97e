#include "app/AppDelegate.h"
#include "app/Document.h"
#include "platform/Application.h"

int main(int argc, char* argv[]) { return platform::ApplicationMain<AppDelegate, Document>(argc, argv); }
