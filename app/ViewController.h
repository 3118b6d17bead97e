#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pipeline/CFishEyeImgCorrect.h"
#include "pipeline/FileModel.h"
#include "pipeline/TransFormatModel.h"
#include "pipeline/TransFormatModelDelegate.h"
#include "window/Button.h"
#include "window/Color.h"
#include "window/ProgressIndicator.h"
#include "window/TextField.h"
#include "window/ViewController.h"

// Controls the document window: the projection choice, the choice of the input
// video, the conversion's start, and the display of its paths, progress and
// result. The window's storyboard builds it and connects its outlets; it is the
// delegate of its conversion model.
//
// Every control is touched on the main thread only. While a conversion runs
// the Add button is disabled (one conversion at a time); the end task enables
// it again. Closing the window stops a running conversion and waits for it.
class ViewController : public platform::ViewController, public TransFormatModelDelegate {
public:
    // The projection modes: below 0.01 the conversion unwraps onto a cylinder,
    // otherwise onto a sphere.
    static constexpr double kCylinderMode = 0.0;
    static constexpr double kSphereMode = 11.0 / 7.0;

    ViewController();
    ~ViewController() override;

    void viewDidLoad() override;
    // Stops a running conversion, waits for its thread, and lets the model go
    // of this controller so that both can be released.
    void viewDidDisappear() override;
    void setRepresentedObject(std::any object) override;

    std::map<std::string, OutletSetter> outlets() override;
    std::map<std::string, Action> actions() override;

    // Actions.
    void clickCylinder(const platform::Button& sender);
    void clickSphere(const platform::Button& sender);
    void clickAddButton(const platform::Button& sender);
    void clickYouTubeButton(const platform::Button& sender);

    // Gives the button's current title the 12-point system font, `color` (red
    // when none) and centred alignment.
    void setButtonColor(platform::Button button, const std::optional<platform::Color>& color);

    // TransFormatModelDelegate.
    void transFormatProgress(double percent) override;
    void transFormatConvertEnd(bool success) override;

    // Properties.
    platform::TextField progressLabel() const { return _progressLabel; }
    void setProgressLabel(platform::TextField field) { _progressLabel = std::move(field); }
    platform::TextField input() const { return _input; }
    void setInput(platform::TextField field) { _input = std::move(field); }
    platform::TextField output() const { return _output; }
    void setOutput(platform::TextField field) { _output = std::move(field); }
    platform::ProgressIndicator progress() const { return _progress; }
    void setProgress(platform::ProgressIndicator indicator) { _progress = std::move(indicator); }
    CFishEyeImgCorrect* cfish() const { return _cfish; }
    void setCfish(CFishEyeImgCorrect* cfish) { _cfish = cfish; }
    const std::shared_ptr<FileModel>& model() const { return _model; }
    void setModel(std::shared_ptr<FileModel> model) { _model = std::move(model); }
    const std::shared_ptr<TransFormatModel>& transModel() const { return _transModel; }
    void setTransModel(std::shared_ptr<TransFormatModel> transModel) { _transModel = std::move(transModel); }
    platform::Button cylinder() const { return _cylinder; }
    void setCylinder(platform::Button button) { _cylinder = std::move(button); }
    platform::Button sphere() const { return _sphere; }
    void setSphere(platform::Button button) { _sphere = std::move(button); }
    double mode() const { return _mode; }
    void setMode(double mode) { _mode = mode; }
    platform::Button addButton() const { return _addButton; }
    void setAddButton(platform::Button button) { _addButton = std::move(button); }

private:
    // The input path of a chosen file's URL: the text after its last "://",
    // percent-decoded.
    static std::optional<std::string> inputPathOfURL(const std::string& absoluteString);
    void showConversionEnd(bool success);

    // Owns what `_cfish` points to. Declared first so that it goes last, after
    // the conversion model that holds the pointer.
    std::unique_ptr<CFishEyeImgCorrect> cfishObject_;

    platform::TextField _progressLabel;
    platform::TextField _input;
    platform::TextField _output;
    platform::ProgressIndicator _progress;
    CFishEyeImgCorrect* _cfish = nullptr;
    std::shared_ptr<FileModel> _model;
    std::shared_ptr<TransFormatModel> _transModel;
    platform::Button _cylinder;
    platform::Button _sphere;
    double _mode = 0.0;
    platform::Button _addButton;
};
