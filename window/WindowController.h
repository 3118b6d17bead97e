#pragma once

#include <functional>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "ViewController.h"

namespace platform {

// Owns one top-level window and the controller of its content
// (NSWindowController). When the user closes the window, or close() is
// called, the content controller hears viewDidDisappear once and the close
// handler runs; the window itself goes when the window controller does.
class WindowController {
public:
    using CloseHandler = std::function<void(WindowController&)>;

    WindowController(QWidget* window, std::shared_ptr<ViewController> contentViewController);
    ~WindowController();
    WindowController(const WindowController&) = delete;
    WindowController& operator=(const WindowController&) = delete;

    QWidget* window() const { return window_.data(); }
    const std::shared_ptr<ViewController>& contentViewController() const { return contentViewController_; }

    void showWindow();
    // Closes the window as the user would; the controller may be released by
    // the close handler before this returns.
    void close();
    bool isClosed() const { return closed_; }

    void setCloseHandler(CloseHandler handler) { closeHandler_ = std::move(handler); }

private:
    class CloseWatcher;

    void windowDidClose();

    QPointer<QWidget> window_;
    QPointer<CloseWatcher> closeWatcher_;
    std::shared_ptr<ViewController> contentViewController_;
    CloseHandler closeHandler_;
    bool closed_ = false;
};

}  // namespace platform
