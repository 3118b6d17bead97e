/*
 * Turns a Designer file from a bundle into a live window controller. storyboardWithName only finds
 * the file's path; each instantiateControllerWithIdentifier call reads and loads the file again,
 * checks the top-level widget's identifier and builds the content controller from a factory in a
 * process-wide registry filled by registerViewControllerClass. It then wires outlets and actions
 * before sending viewDidLoad. A class must be registered before any instantiation that names it.
 */
#include "Storyboard.h"

#include <QAbstractButton>
#include <QFile>
#include <QUiLoader>
#include <QVariant>

#include <map>

#include "services/Exception.h"
#include "services/Log.h"

namespace platform {

namespace {

std::map<std::string, Storyboard::ViewControllerFactory>& controllerClasses() {
    // Allocated on first use and never freed, so registrations made from static initializers in
    // any translation unit find the map whatever their order, and it outlives them all.
    static auto* classes = new std::map<std::string, Storyboard::ViewControllerFactory>;
    return *classes;
}

void connectOutlets(QWidget& window, ViewController& controller, const std::string& storyboardName) {
    for (const auto& [name, setter] : controller.outlets()) {
        QWidget* control = window.findChild<QWidget*>(QString::fromStdString(name));
        // A missing control is only logged; the setter still runs, with null.
        if (control == nullptr) {
            logLine("Storyboard %s: no control named %s for an outlet", storyboardName.c_str(), name.c_str());
        }
        setter(control);
    }
}

void connectActions(QWidget& window, const std::shared_ptr<ViewController>& controller,
                    const std::string& storyboardName) {
    const std::map<std::string, ViewController::Action> actions = controller->actions();
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        const QVariant property = button->property("action");
        if (!property.isValid()) {
            continue;
        }
        const std::string name = property.toString().toStdString();
        const auto action = actions.find(name);
        if (action == actions.end()) {
            logLine("Storyboard %s: the controller has no action %s", storyboardName.c_str(), name.c_str());
            continue;
        }
        // The closure holds the controller weakly, so the buttons do not keep it alive, and clicks
        // after it is gone do nothing; the button as context drops the connection along with the
        // button.
        std::weak_ptr<ViewController> weak = controller;
        QObject::connect(button, &QAbstractButton::clicked, button,
                         [weak, perform = action->second, button] {
                             if (std::shared_ptr<ViewController> alive = weak.lock()) {
                                 perform(button);
                             }
                         });
    }
}

}  // namespace

std::shared_ptr<Storyboard> Storyboard::storyboardWithName(const std::string& name, const Bundle* bundle) {
    const Bundle& source = bundle != nullptr ? *bundle : Bundle::mainBundle();
    const std::optional<std::string> path = source.pathForResource(name, "ui");
    if (!path) {
        Exception::raise("NSInvalidArgumentException", "Could not find a storyboard named '%s' in %s", name.c_str(),
                         source.resourcePath().c_str());
    }
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<Storyboard>(new Storyboard(name, *path));
}

std::shared_ptr<WindowController> Storyboard::instantiateControllerWithIdentifier(
    const std::string& identifier) const {
    QFile file(QString::fromStdString(path_));
    if (!file.open(QFile::ReadOnly)) {
        Exception::raise("NSInvalidArgumentException", "Storyboard %s cannot be read: %s", name_.c_str(),
                         file.errorString().toStdString().c_str());
    }
    QUiLoader loader;
    // Owned here until handed to the WindowController, so leaving early by an exception deletes
    // the loaded widgets.
    std::unique_ptr<QWidget> window(loader.load(&file));
    if (!window) {
        Exception::raise("NSInvalidArgumentException", "Storyboard %s cannot be loaded: %s", name_.c_str(),
                         loader.errorString().toStdString().c_str());
    }
    if (window->property("storyboardIdentifier").toString().toStdString() != identifier) {
        Exception::raise("NSInvalidArgumentException", "Storyboard %s doesn't contain a controller with identifier '%s'",
                         name_.c_str(), identifier.c_str());
    }
    const std::string className = window->property("contentViewControllerClass").toString().toStdString();
    const auto factory = controllerClasses().find(className);
    if (factory == controllerClasses().end()) {
        Exception::raise("NSInvalidArgumentException", "Storyboard %s names an unknown controller class '%s'",
                         name_.c_str(), className.c_str());
    }

    std::shared_ptr<ViewController> content = factory->second();
    content->setView(window.get());
    connectOutlets(*window, *content, name_);
    connectActions(*window, content, name_);
    // viewDidLoad is sent only after the window controller exists, with the view set and every
    // outlet and action connected.
    auto controller = std::make_shared<WindowController>(window.release(), content);
    content->viewDidLoad();
    return controller;
}

bool Storyboard::registerViewControllerClass(const std::string& className, ViewControllerFactory factory) {
    // A second registration under the same name replaces the first; the constant true lets the
    // macro use this call to initialize a namespace-scope constant.
    controllerClasses()[className] = std::move(factory);
    return true;
}

}  // namespace platform
