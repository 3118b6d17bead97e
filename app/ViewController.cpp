/*
 * Connects the storyboard's controls to the controller through the outlet and action maps, sets up
 * the texts and the projection choice when the view loads, and drives a conversion from the Add
 * button. The chosen video's path is stored in the file model, the input and output paths are
 * shown, and the conversion model is started with the current mode. Progress and the end result
 * come back through the delegate methods, and the end result goes through the main queue before it
 * touches any control. Closing the view stops the conversion and waits for its thread before the
 * model lets go of the controller.
 */
#include "ViewController.h"

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>

#include "app/AppSettings.h"
#include "app/StringConcatenation.h"
#include "window/AttributedString.h"
#include "services/BackgroundThread.h"
#include "services/Bundle.h"
#include "window/Font.h"
#include "services/Log.h"
#include "services/MainQueue.h"
#include "window/OpenPanel.h"
#include "services/PathString.h"
#include "services/PercentEncoding.h"
#include "window/Storyboard.h"
#include "services/StringFormat.h"
#include "window/URL.h"
#include "window/Workspace.h"

PLATFORM_REGISTER_VIEW_CONTROLLER(ViewController)

namespace {

// The key's text in the application's strings table, or the key itself.
std::string localized(const char* key) { return platform::Bundle::mainBundle().localizedStringForKey(key, ""); }

// A looked-up text with its untranslated suffix.
std::string localizedWithSuffix(const char* key, const char* suffix) {
    // For example, "wait" with "..." gives the translated text followed by "...".
    return StringConcatenation(std::vector<std::string>{localized(key), suffix});
}

// qobject_cast gives null when the control is not a button, so the wrapper then holds null.
platform::Button buttonOf(QWidget* control) { return platform::Button(qobject_cast<QAbstractButton*>(control)); }
platform::TextField textFieldOf(QWidget* control) { return platform::TextField(qobject_cast<QLabel*>(control)); }

}  // namespace

ViewController::ViewController() = default;

ViewController::~ViewController() = default;

// The keys must match the outlet names used in the storyboard. Each setter captures this, so the
// map must not be used after the controller is gone.
std::map<std::string, platform::ViewController::OutletSetter> ViewController::outlets() {
    return {
        {"progressLabel", [this](QWidget* control) { setProgressLabel(textFieldOf(control)); }},
        {"input", [this](QWidget* control) { setInput(textFieldOf(control)); }},
        {"output", [this](QWidget* control) { setOutput(textFieldOf(control)); }},
        {"progress",
         [this](QWidget* control) {
             setProgress(platform::ProgressIndicator(qobject_cast<QProgressBar*>(control)));
         }},
        {"cylinder", [this](QWidget* control) { setCylinder(buttonOf(control)); }},
        {"sphere", [this](QWidget* control) { setSphere(buttonOf(control)); }},
        {"addButton", [this](QWidget* control) { setAddButton(buttonOf(control)); }},
    };
}

// The keys must match the storyboard's action names; each sender is wrapped as a button whatever
// its widget type.
std::map<std::string, platform::ViewController::Action> ViewController::actions() {
    return {
        {"clickCylinder", [this](QWidget* sender) { clickCylinder(buttonOf(sender)); }},
        {"clickSphere", [this](QWidget* sender) { clickSphere(buttonOf(sender)); }},
        {"clickAddButton", [this](QWidget* sender) { clickAddButton(buttonOf(sender)); }},
        {"clickYouTubeButton", [this](QWidget* sender) { clickYouTubeButton(buttonOf(sender)); }},
    };
}

void ViewController::viewDidLoad() {
    platform::ViewController::viewDidLoad();
    _mode = kSphereMode;
    // The fisheye object is made before the conversion model, which receives the raw pointer to
    // it.
    cfishObject_ = std::make_unique<CFishEyeImgCorrect>();
    _cfish = cfishObject_.get();
    _model = std::make_shared<FileModel>();
    _transModel = TransFormatModel::initWithCfish(_cfish);
    // shared_from_this requires that the controller is already owned by a shared_ptr when the view
    // loads; otherwise it throws std::bad_weak_ptr.
    _transModel->setDelegate(std::static_pointer_cast<ViewController>(shared_from_this()));

    _input.setMaximumNumberOfLines(3);
    _output.setMaximumNumberOfLines(3);
    _output.setLineBreakMode(platform::LineBreakMode::ByTruncatingMiddle);
    _output.setTruncatesLastVisibleLine(true);
    // setButtonColor styles whatever title the button has at that moment, so the titles set below
    // are styled again by clickSphere at the end.
    setButtonColor(_sphere, platform::Color::greenColor());
    _progressLabel.setStringValue(localizedWithSuffix("wait", "..."));
    // A range of 0 to 100 matches the percentages that transFormatProgress receives.
    _progress.setMinValue(0.0);
    _progress.setMaxValue(100.0);
    _progress.setDoubleValue(0.0);
    _addButton.setTitle(localizedWithSuffix("Add", "+"));
    _cylinder.setTitle(localized("Cylinder"));
    _sphere.setTitle(localized("Panorama"));
    _input.setStringValue(localizedWithSuffix("Input file", ":"));
    _output.setStringValue(localizedWithSuffix("Output file", ":"));
    // Sets sphere mode and restyles both buttons' final titles, making sphere the choice shown at
    // start.
    clickSphere(_sphere);
}

void ViewController::viewDidDisappear() {
    platform::ViewController::viewDidDisappear();
    // The model is made only in viewDidLoad; without it there is no conversion to stop.
    if (!_transModel) {
        return;
    }
    // The stop request comes before the join so that a running conversion ends instead of being
    // waited out. The delegate is cleared only after the join, so a conversion that is still
    // running still has its delegate.
    _transModel->requestStop();
    platform::joinBackgroundThreads();
    _transModel->setDelegate(nullptr);
}

void ViewController::setRepresentedObject(std::any object) {
    platform::ViewController::setRepresentedObject(std::move(object));
}

void ViewController::clickCylinder(const platform::Button&) {
    // The chosen mode's button turns green and the other one black.
    _mode = kCylinderMode;
    setButtonColor(_cylinder, platform::Color::greenColor());
    setButtonColor(_sphere, platform::Color::blackColor());
}

void ViewController::clickSphere(const platform::Button&) {
    _mode = kSphereMode;
    setButtonColor(_cylinder, platform::Color::blackColor());
    setButtonColor(_sphere, platform::Color::greenColor());
}

void ViewController::setButtonColor(platform::Button button, const std::optional<platform::Color>& color) {
    // Red is used only when no colour is given.
    const platform::Color titleColor = color.value_or(platform::Color::redColor());
    const platform::Font font = platform::Font::systemFontOfSize(12.0);
    platform::MutableAttributedString title(button.title(), platform::TextAttributes{font, titleColor});
    // The range from 0 to the title's length centres the whole title.
    title.setAlignment(platform::TextAlignment::Center, platform::Range{0, title.length()});
    button.setAttributedTitle(title);
}

std::optional<std::string> ViewController::inputPathOfURL(const std::string& absoluteString) {
    return platform::stringByRemovingPercentEncoding(
        platform::componentsSeparatedByString(absoluteString, "://").back());
}

void ViewController::clickAddButton(const platform::Button&) {
    platform::logLine("点击");
    std::shared_ptr<platform::OpenPanel> panel = platform::OpenPanel::openPanel();
    // Both cases of each extension are listed so that upper-case names can be chosen too.
    std::vector<std::string> fileTypes{"mp4", "MP4", "mov", "MOV"};
    panel->setMessage(localized("Select a video"));
    panel->setPrompt(localized("OK"));
    panel->setCanChooseDirectories(false);
    panel->setCanCreateDirectories(true);
    panel->setCanChooseFiles(true);
    panel->setAllowsMultipleSelection(false);
    panel->setAllowedFileTypes(std::move(fileTypes));
    // Returns when the panel is cancelled or nothing was chosen; only the first URL is used.
    if (panel->runModal() != platform::ModalResponseOK || panel->URLs().empty()) {
        return;
    }
    const std::string& address = panel->URLs().front().absoluteString();
    const std::optional<std::string> decoded = inputPathOfURL(address);
    if (!decoded) {
        platform::logLine("The chosen file's address %s is not a readable path.", address.c_str());
        return;
    }
    const std::string& path = *decoded;
    platform::logLine("%s %s", platform::stringByDeletingPathExtension(path).c_str(),
                      platform::stringByDeletingLastPathComponent(path).c_str());

    // For "/home/v/a.mp4", NAME is "a.mp4", FPATH is "/home/v" and movPath is the full path.
    _model->setNAME(platform::lastPathComponent(path));
    _model->setFPATH(platform::stringByDeletingLastPathComponent(path));
    _model->setMovPath(path);
    _input.setStringValue(platform::stringWithFormat("%s:  %s", localized("Input file").c_str(), path.c_str()));
    const std::optional<std::string> outputPath =
        _mode < 0.01 ? _model->videoPathCylinder360() : _model->videoPathSphere360();
    _output.setStringValue(platform::stringWithFormat("%s:  %s", localized("Output file").c_str(),
                                                      outputPath.value_or(std::string()).c_str()));
    _progress.setDoubleValue(0.0);
    _progressLabel.setStringValue(localizedWithSuffix("wait", "..."));

    // The Add button came back with the last end task; that conversion's thread
    // may still be removing its intermediate file.
    if (TransFormatModel::isConversionRunning()) {
        platform::joinBackgroundThreads();
    }
    // Disabled before the start, so a second click cannot begin another conversion;
    // showConversionEnd enables the button again.
    _addButton.setEnabled(false);
    // The third argument is the one that convert_file passes as addMetadata.
    _transModel->startTrans(_model, _mode, true);
}

void ViewController::clickYouTubeButton(const platform::Button&) {
    // An address that does not parse as a URL opens nothing.
    if (std::optional<platform::URL> url = platform::URL::URLWithString(AppSettings::youTubeAddress())) {
        platform::Workspace::sharedWorkspace().openURL(*url);
    }
}

void ViewController::transFormatProgress(double percent) {
    // %f prints six decimals, so 42.5 shows as "42.500000%".
    _progressLabel.setStringValue(platform::stringWithFormat("%f%%", percent));
    _progress.setDoubleValue(percent);
}

void ViewController::transFormatConvertEnd(bool success) {
    // On the conversion thread: the controls are left to the main queue, which
    // runs this after every progress task queued before it.
    std::shared_ptr<ViewController> self = std::static_pointer_cast<ViewController>(shared_from_this());
    platform::dispatchAsyncMain([self, success] { self->showConversionEnd(success); });
}

void ViewController::showConversionEnd(bool success) {
    // Either outcome ends in "!", and the Add button is enabled again for the next video.
    _progressLabel.setStringValue(success ? localizedWithSuffix("Success", "!") : localizedWithSuffix("Fail", "!"));
    _addButton.setEnabled(true);
}
