#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QEvent>

#include <unistd.h>

#include "app/Document.h"
#include "app/ViewController.h"
#include "services/BackgroundThread.h"
#include "services/MainQueue.h"
#include "window/OpenPanel.h"
#include "tests/support/TempDir.h"

namespace app_test {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

// One document window built from the storyboard, as the application builds it,
// closed and released at the end.
class DocumentWindow {
public:
    DocumentWindow() : document_(std::make_shared<Document>()) {
        document_->makeWindowControllers();
        controller_ = std::dynamic_pointer_cast<ViewController>(
            document_->windowControllers().at(0)->contentViewController());
    }
    ~DocumentWindow() {
        platform::OpenPanel::setModalRunner(nullptr);
        controller_.reset();
        document_->close();
        platform::MainQueue::shared().drain();
        document_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    DocumentWindow(const DocumentWindow&) = delete;
    DocumentWindow& operator=(const DocumentWindow&) = delete;

    ViewController& controller() const { return *controller_; }
    QWidget* window() const { return document_->windowControllers().at(0)->window(); }

    // Runs the main queue until the conversion's end shows in the status line,
    // then waits for the conversion thread. The limit only keeps a broken build
    // from hanging the run.
    bool waitForConversionEnd(const std::string& success = "Success!", const std::string& failure = "Fail!") {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < limit) {
            platform::MainQueue::shared().drainWaiting(std::chrono::milliseconds(100));
            const std::string status = controller_->progressLabel().stringValue();
            ended = status == success || status == failure;
        }
        platform::joinBackgroundThreads();
        platform::MainQueue::shared().drain();
        return ended;
    }

private:
    std::shared_ptr<Document> document_;
    std::shared_ptr<ViewController> controller_;
};

// Makes the open panel answer with `urls` (OK) or cancel, and remembers the
// panel it was shown.
struct PanelAnswer {
    long response = platform::ModalResponseCancel;
    std::vector<platform::URL> urls;
    int runs = 0;
    std::string message;
    std::string prompt;
    std::vector<std::string> fileTypes;
    bool canChooseDirectories = true;
    bool canCreateDirectories = false;
    bool canChooseFiles = false;
    bool allowsMultipleSelection = true;

    void install() {
        platform::OpenPanel::setModalRunner([this](const platform::OpenPanel& panel) {
            ++runs;
            message = panel.message();
            prompt = panel.prompt();
            fileTypes = panel.allowedFileTypes();
            canChooseDirectories = panel.canChooseDirectories();
            canCreateDirectories = panel.canCreateDirectories();
            canChooseFiles = panel.canChooseFiles();
            allowsMultipleSelection = panel.allowsMultipleSelection();
            return platform::OpenPanel::Result{response, urls};
        });
    }
};

// The fisheye clip of the tests: a centred fisheye circle in a wider frame,
// H.264 with AAC, `seconds` long.
inline bool makeFisheyeClip(const std::string& path, int seconds) {
    const std::string command =
        std::string(FFMPEG_EXECUTABLE) + " -v error -y -f lavfi -i testsrc2=size=1080x540:rate=30:duration=" +
        std::to_string(seconds) + " -f lavfi -i sine=duration=" + std::to_string(seconds) +
        " -vf \"v360=input=equirect:output=fisheye:h_fov=180:v_fov=180:w=540:h=540,pad=960:540:210:0\""
        " -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest \"" + path + "\"";
    return std::system(command.c_str()) == 0;
}

}  // namespace app_test
