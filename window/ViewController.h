#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QPointer>
#include <QWidget>

namespace platform {

// Controls one view of a window (NSViewController). The storyboard builds the
// subclass named in the window description, gives it its view, connects the
// controls whose object names match its outlets and the buttons whose "action"
// property names one of its actions, then sends viewDidLoad.
class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    // Takes the control of that name; a missing control leaves the outlet null.
    using OutletSetter = std::function<void(QWidget* control)>;
    // Runs when the connected button is clicked; gets the button.
    using Action = std::function<void(QWidget* sender)>;

    ViewController() = default;
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    QWidget* view() const { return view_.data(); }
    void setView(QWidget* view) { view_ = view; }

    const std::any& representedObject() const { return representedObject_; }
    virtual void setRepresentedObject(std::any object) { representedObject_ = std::move(object); }

    // After the view has loaded and every outlet is connected.
    virtual void viewDidLoad() {}
    // After the view's window has closed for good.
    virtual void viewDidDisappear() {}

    // The outlets and actions that the storyboard connects, by name. The
    // functions may use the controller: the storyboard calls them only while
    // the controller is alive.
    virtual std::map<std::string, OutletSetter> outlets() { return {}; }
    virtual std::map<std::string, Action> actions() { return {}; }

private:
    QPointer<QWidget> view_;
    std::any representedObject_;
};

}  // namespace platform
