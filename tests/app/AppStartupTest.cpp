/*
 * Runs a whole platform::Application with a recording delegate and a document factory. It checks
 * that launch opens one untitled document window and that quitting makes run() return 0.
 * Launch::run posts its callback to the main queue before run() starts the loop, so the callback
 * runs from inside the loop and ends the run itself. The second test starts a conversion through
 * the add button, with a canned open-panel answer, and then quits either by closing the window or
 * by raising SIGTERM.
 */
#include "window/Application.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>

#include "WindowTestSupport.h"
#include "app/Document.h"
#include "app/ViewController.h"
#include "services/MainQueue.h"

namespace {

// Stores notification names in the order they arrive, so a test can compare the whole sequence.
class RecordingDelegate : public platform::ApplicationDelegate {
public:
    void applicationDidFinishLaunching(const platform::Notification& notification) override {
        events.push_back(notification.name);
    }
    void applicationWillTerminate(const platform::Notification& notification) override {
        events.push_back(notification.name);
    }
    std::vector<std::string> events;
};

// Runs the application with a recording delegate and the application's own
// documents; `whileRunning` runs on the main thread once the window is up.
struct Launch {
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    // The test keeps its own shared pointers, so the documents outlive the application object and
    // can be inspected after run() returns.
    std::vector<std::shared_ptr<Document>> documents;
    int status = -1;

    void run(std::function<void(Document&, ViewController&)> whileRunning) {
        int argc = 1;
        char name[] = "app_tests";
        char* argv[] = {name, nullptr};
        platform::Application application(argc, argv);
        application.setDelegate(delegate);
        // The factory captures this, which stays valid because the application is a local of run()
        // and is gone before Launch is.
        application.setDocumentFactory([this] {
            documents.push_back(std::make_shared<Document>());
            return documents.back();
        });
        platform::dispatchAsyncMain([this, whileRunning] {
            // at(0) throws if the factory has made no document by the time the callback runs.
            Document& document = *documents.at(0);
            auto controller = std::dynamic_pointer_cast<ViewController>(
                document.windowControllers().at(0)->contentViewController());
            whileRunning(document, *controller);
        });
        status = application.run();
    }
};

TEST(AppStartupTest, LaunchShowsOneDocumentWindowAndClosingItEndsTheApplication) {
    Launch launch;
    bool windowWasVisible = false;
    std::weak_ptr<ViewController> controller;
    launch.run([&](Document& document, ViewController& content) {
        windowWasVisible = document.windowControllers().at(0)->window()->isVisible();
        // Only a weak pointer is kept, so the test itself never keeps the controller alive.
        controller = std::static_pointer_cast<ViewController>(content.shared_from_this());
        document.windowControllers().at(0)->window()->close();
    });

    EXPECT_EQ(launch.status, 0);
    EXPECT_TRUE(windowWasVisible);
    ASSERT_EQ(launch.documents.size(), 1u) << "one untitled document at launch";
    EXPECT_TRUE(launch.documents[0]->isClosed());
    EXPECT_EQ(launch.delegate->events,
              (std::vector<std::string>{platform::kApplicationDidFinishLaunchingNotification,
                                        platform::kApplicationWillTerminateNotification}));
    // This drops the test's strong references to the documents; after that the weak pointer
    // expires only if nothing else still owns the controller.
    launch.documents.clear();
    EXPECT_TRUE(controller.expired()) << "the controller and its model let go of each other";
}

// The user closes the window, or the session sends a stop signal (a logout,
// kill): either way the application quits, the conversion stops, its thread is
// waited for, and the stopped conversion leaves no file.
TEST(AppStartupTest, QuittingDuringAConversionStopsItAndWaitsForIt) {
    struct Quit {
        const char* label;
        std::function<void(Document&)> quit;
    };
    // Each way of quitting gets a fresh folder, clip, panel answer and launch, so one case cannot
    // leave anything behind for the next.
    const Quit quits[] = {
        {"the window closes", [](Document& document) { document.windowControllers().at(0)->window()->close(); }},
        {"SIGTERM", [](Document&) { std::raise(SIGTERM); }},
    };
    for (const Quit& q : quits) {
        app_test::TempDir folder("quit");
        const std::string clip = (folder.path() / "long clip.mp4").string();
        // The clip has to exist before the add button takes it from the panel's answer.
        ASSERT_TRUE(app_test::makeFisheyeClip(clip, 6));

        app_test::PanelAnswer answer;
        answer.response = platform::ModalResponseOK;
        answer.urls = {platform::URL::fileURLWithPath(clip)};
        answer.install();

        Launch launch;
        bool runningAtQuit = false;
        launch.run([&](Document& document, ViewController& controller) {
            // runningAtQuit is read straight after click(), so the conversion must already be
            // under way when the click returns.
            controller.addButton().widget()->click();
            runningAtQuit = TransFormatModel::isConversionRunning();
            q.quit(document);
        });
        // Clears the open panel's modal runner once this run is over, before the next case
        // installs its own answer.
        platform::OpenPanel::setModalRunner(nullptr);

        EXPECT_EQ(launch.status, 0) << q.label;
        EXPECT_TRUE(runningAtQuit) << q.label << ": the conversion was under way at the quit";
        EXPECT_TRUE(launch.documents.at(0)->isClosed()) << q.label;
        // This is checked after run() has returned, so any wait for the conversion thread happened
        // during shutdown.
        EXPECT_FALSE(TransFormatModel::isConversionRunning()) << q.label << ": its thread was waited for";
        std::vector<std::string> names;
        // The whole listing is compared, so a partial output file under any name fails the check.
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"long clip.mp4"}) << q.label << ": the input alone is left";
    }
}

}  // namespace
