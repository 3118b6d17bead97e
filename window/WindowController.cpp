#include "WindowController.h"

#include <QCloseEvent>
#include <QKeySequence>
#include <QShortcut>

namespace platform {

// Hears the window's close, whether from the window manager, the quit key or
// QWidget::close, and tells the controller once.
class WindowController::CloseWatcher : public QObject {
public:
    CloseWatcher(QWidget* window, std::function<void()> closed) : QObject(window), closed_(std::move(closed)) {
        window->installEventFilter(this);
    }

    // The controller is going away: the window's later closes reach no one.
    void disarm() { closed_ = nullptr; }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            // Moved out first: the call may destroy the controller, which disarms us.
            std::function<void()> closed = std::move(closed_);
            closed_ = nullptr;
            if (closed) {
                closed();
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> closed_;
};

WindowController::WindowController(QWidget* window, std::shared_ptr<ViewController> contentViewController)
    : window_(window), contentViewController_(std::move(contentViewController)) {
    closeWatcher_ = new CloseWatcher(window, [this] { windowDidClose(); });
    auto* quit = new QShortcut(QKeySequence::Quit, window);
    QObject::connect(quit, &QShortcut::activated, window, &QWidget::close);
}

WindowController::~WindowController() {
    if (closeWatcher_) {
        closeWatcher_->disarm();
    }
    if (window_) {
        // The window may be inside one of its own event handlers right now.
        window_->hide();
        window_->deleteLater();
    }
}

void WindowController::showWindow() {
    if (window_ && !closed_) {
        window_->show();
        window_->activateWindow();
    }
}

void WindowController::close() {
    if (window_ && window_->isVisible() && !closed_) {
        window_->close();  // the watcher finishes the close; `this` may be gone now
        return;
    }
    windowDidClose();
}

void WindowController::windowDidClose() {
    if (closed_) {
        return;
    }
    closed_ = true;
    contentViewController_->viewDidDisappear();
    if (closeHandler_) {
        // The handler may release this controller: nothing touches it afterwards.
        CloseHandler handler = std::move(closeHandler_);
        handler(*this);
    }
}

}  // namespace platform
