#pragma once

#include <functional>
#include <memory>
#include <string>

#include "services/Bundle.h"
#include "ViewController.h"
#include "WindowController.h"

namespace platform {

// A window description in the bundle (NSStoryboard): the Designer file
// NAME.ui, loaded afresh at every instantiation. Its top-level widget is the
// window; two of its properties tell the storyboard what to build:
//   storyboardIdentifier        the identifier that instantiation asks for
//   contentViewControllerClass  the registered controller class of its content
// Controls are matched to the controller's outlets by object name, and buttons
// to its actions by their "action" property.
class Storyboard {
public:
    using ViewControllerFactory = std::function<std::shared_ptr<ViewController>()>;

    // The storyboard `name` of `bundle` (the main bundle when null). Raises
    // "NSInvalidArgumentException" when the bundle has no such storyboard.
    static std::shared_ptr<Storyboard> storyboardWithName(const std::string& name, const Bundle* bundle = nullptr);

    // A new window with a new content controller, its outlets and actions
    // connected and viewDidLoad sent. Raises "NSInvalidArgumentException" when
    // the file cannot be loaded, holds no controller with `identifier`, or
    // names an unregistered controller class.
    std::shared_ptr<WindowController> instantiateControllerWithIdentifier(const std::string& identifier) const;

    // Makes a controller class known by name; see PLATFORM_REGISTER_VIEW_CONTROLLER.
    static bool registerViewControllerClass(const std::string& className, ViewControllerFactory factory);

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

private:
    Storyboard(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

    std::string name_;
    std::string path_;
};

}  // namespace platform

// Registers the view controller class `Class` under its own name, at start-up.
#define PLATFORM_REGISTER_VIEW_CONTROLLER(Class)                                                              \
    namespace {                                                                                               \
    const bool registered##Class = ::platform::Storyboard::registerViewControllerClass(                      \
        #Class, [] { return std::static_pointer_cast<::platform::ViewController>(std::make_shared<Class>()); }); \
    }
