#pragma once

#include <memory>

#include "ApplicationDelegate.h"
#include "DocumentController.h"

class QApplication;

namespace platform {

class Translations;

// The application object and its event loop (NSApplication). run() is the
// whole life of a document-based application:
//  1. the strings tables of the user's language (the application's and Qt's
//     own) and the main queue's hook into the event loop are installed;
//  2. the delegate hears applicationDidFinishLaunching;
//  3. one untitled document is opened and its windows shown;
//  4. the event loop runs until the last window has closed, or until SIGTERM,
//     SIGINT or SIGHUP quits it;
//  5. the delegate hears applicationWillTerminate;
//  6. every document closes (each window's controller stops its work there),
//     the background threads are joined and the tasks they queued are run;
//  7. the documents are released.
class Application {
public:
    // `argc` must outlive the application. A QApplication that exists already
    // is used as it is. Either way the process keeps the environment's locale
    // but for LC_NUMERIC, which is "C" from here on.
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
    const std::shared_ptr<ApplicationDelegate>& delegate() const { return delegate_; }
    void setDocumentFactory(DocumentController::DocumentFactory factory);

    // The event loop's exit status; 1 when the first window cannot be built.
    int run();

private:
    std::unique_ptr<QApplication> application_;
    std::shared_ptr<ApplicationDelegate> delegate_;
    std::unique_ptr<DocumentController> documents_;
    std::unique_ptr<Translations> translations_;
};

// NSApplicationMain: runs an application whose delegate is a new `Delegate`
// and whose documents are of class `DocumentClass`, and returns its exit status.
template <typename Delegate, typename DocumentClass>
int ApplicationMain(int argc, char* argv[]) {
    Application application(argc, argv);
    application.setDelegate(std::make_shared<Delegate>());
    application.setDocumentFactory([] { return std::make_shared<DocumentClass>(); });
    return application.run();
}

}  // namespace platform
