#include "app/ViewController.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QProgressBar>
#include <QSettings>

#include <cstring>
#include <thread>

#include "WindowTestSupport.h"
#include "app/AppSettings.h"
#include "services/Bundle.h"
#include "services/MainQueue.h"
#include "services/PathString.h"
#include "window/Translations.h"
#include "window/Workspace.h"

namespace {

using app_test::DocumentWindow;
using app_test::PanelAnswer;

std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The button's title as the window draws it: text, size, colour, alignment.
void expectTitle(const platform::Button& button, const std::string& text, const QColor& colour) {
    const QAbstractButton* widget = button.widget();
    ASSERT_NE(widget, nullptr) << text;
    EXPECT_EQ(widget->text().toStdString(), text);
    EXPECT_EQ(widget->font().pointSizeF(), 12.0) << text;
    EXPECT_EQ(widget->font().family(), QGuiApplication::font().family()) << text;
    EXPECT_EQ(widget->palette().color(QPalette::ButtonText), colour) << text;

    const platform::MutableAttributedString title = button.attributedTitle();
    EXPECT_EQ(title.string(), text);
    ASSERT_TRUE(title.attributes().font.has_value()) << text;
    EXPECT_EQ(title.attributes().font->pointSize(), 12.0) << text;
    ASSERT_TRUE(title.attributes().foregroundColor.has_value()) << text;
    EXPECT_EQ(title.attributes().foregroundColor->toQColor(), colour) << text;
    EXPECT_EQ(title.alignment(), platform::TextAlignment::Center) << text;
    EXPECT_EQ(title.alignmentRange().location, 0u) << text;
    EXPECT_EQ(title.alignmentRange().length, title.length()) << text;
}

TEST(ViewControllerTest, WindowRightAfterLoading) {
    DocumentWindow window;
    ViewController& controller = window.controller();

    EXPECT_EQ(controller.progressLabel().stringValue(), "wait...");
    EXPECT_EQ(controller.input().stringValue(), "Input file:");
    EXPECT_EQ(controller.output().stringValue(), "Output file:");
    EXPECT_EQ(controller.addButton().title(), "Add+");
    EXPECT_TRUE(controller.addButton().isEnabled());
    expectTitle(controller.cylinder(), "Cylinder", Qt::black);
    expectTitle(controller.sphere(), "Panorama", QColor(0, 255, 0));

    EXPECT_EQ(controller.progress().minValue(), 0.0);
    EXPECT_EQ(controller.progress().maxValue(), 100.0);
    EXPECT_EQ(controller.progress().doubleValue(), 0.0);
    EXPECT_EQ(controller.progress().bar()->value(), controller.progress().bar()->minimum());

    EXPECT_EQ(bitsOf(controller.mode()), 0x3FF9249249249249u) << controller.mode();
    EXPECT_EQ(controller.input().maximumNumberOfLines(), 3);
    EXPECT_EQ(controller.output().maximumNumberOfLines(), 3);
    EXPECT_EQ(controller.output().lineBreakMode(), platform::LineBreakMode::ByTruncatingMiddle);
    EXPECT_TRUE(controller.output().truncatesLastVisibleLine());
    EXPECT_FALSE(controller.input().truncatesLastVisibleLine()) << "only the output line is cut";
    EXPECT_EQ(controller.input().lineBreakMode(), platform::LineBreakMode::ByTruncatingMiddle) << "the storyboard's";

    ASSERT_NE(controller.cfish(), nullptr);
    EXPECT_EQ(controller.transModel()->cfish(), controller.cfish());
    EXPECT_EQ(controller.transModel()->delegate().get(), static_cast<TransFormatModelDelegate*>(&controller));
    EXPECT_FALSE(controller.model()->movPath().has_value());
}

TEST(ViewControllerTest, ProjectionButtonsSwitchModeAndColours) {
    DocumentWindow window;
    ViewController& controller = window.controller();
    struct Step {
        const char* click;
        double mode;
        QColor cylinder;
        QColor sphere;
    };
    const QColor green(0, 255, 0);
    const Step steps[] = {
        {"cylinder", 0.0, green, Qt::black},
        {"cylinder", 0.0, green, Qt::black},
        {"sphere", 11.0 / 7.0, Qt::black, green},
        {"sphere", 11.0 / 7.0, Qt::black, green},
        {"cylinder", 0.0, green, Qt::black},
    };
    for (const Step& step : steps) {
        const platform::Button button = std::strcmp(step.click, "cylinder") == 0 ? controller.cylinder()
                                                                                 : controller.sphere();
        button.widget()->click();
        EXPECT_EQ(bitsOf(controller.mode()), bitsOf(step.mode)) << "after clicking " << step.click;
        expectTitle(controller.cylinder(), "Cylinder", step.cylinder);
        expectTitle(controller.sphere(), "Panorama", step.sphere);
    }
}

TEST(ViewControllerTest, ButtonColourNullMeansRedAndAnEmptyTitleStaysEmpty) {
    DocumentWindow window;
    ViewController& controller = window.controller();

    controller.setButtonColor(controller.cylinder(), std::nullopt);
    expectTitle(controller.cylinder(), "Cylinder", QColor(255, 0, 0));

    controller.addButton().setTitle("");
    controller.setButtonColor(controller.addButton(), platform::Color::greenColor());
    const platform::MutableAttributedString empty = controller.addButton().attributedTitle();
    EXPECT_EQ(empty.string(), "");
    EXPECT_EQ(empty.alignmentRange().length, 0u);
}

TEST(ViewControllerTest, PercentagesShowAsGivenAndMoveTheBar) {
    DocumentWindow window;
    ViewController& controller = window.controller();
    struct Case {
        double percent;
        const char* text;
        int barPosition;  // of the bar's own scale 0..maximum
    };
    const int full = controller.progress().bar()->maximum();
    const Case cases[] = {
        {0.0, "0.000000%", 0},
        {12.5, "12.500000%", full / 8},
        {100.0, "100.000000%", full},
        {103.5, "103.500000%", full},
    };
    for (const Case& c : cases) {
        controller.transFormatProgress(c.percent);
        EXPECT_EQ(controller.progressLabel().stringValue(), c.text);
        EXPECT_EQ(controller.progress().doubleValue(), c.percent) << c.text;
        EXPECT_EQ(controller.progress().bar()->value(), c.barPosition) << c.text;
        EXPECT_EQ(controller.progress().maxValue(), 100.0) << c.text;
    }
}

TEST(ViewControllerTest, EndTextFollowsEveryQueuedProgressTask) {
    for (const bool success : {true, false}) {
        DocumentWindow window;
        ViewController& controller = window.controller();
        controller.addButton().setEnabled(false);
        std::weak_ptr<ViewController> weak =
            std::static_pointer_cast<ViewController>(controller.shared_from_this());
        for (const double percent : {10.0, 40.0}) {
            platform::dispatchAsyncMain([weak, percent] { weak.lock()->transFormatProgress(percent); });
        }
        std::thread conversion([&controller, success] { controller.transFormatConvertEnd(success); });
        conversion.join();
        EXPECT_EQ(controller.progressLabel().stringValue(), "wait...") << "nothing changes before the main queue runs";

        platform::MainQueue::shared().drain();
        EXPECT_EQ(controller.progressLabel().stringValue(), success ? "Success!" : "Fail!");
        EXPECT_EQ(controller.progress().doubleValue(), 40.0) << "the bar keeps the last value";
        EXPECT_TRUE(controller.addButton().isEnabled()) << "the end task enables Add again";
    }
}

TEST(ViewControllerTest, CancellingThePanelChangesNothing) {
    for (const bool confirmedWithoutFile : {false, true}) {
        DocumentWindow window;
        ViewController& controller = window.controller();
        PanelAnswer answer;
        answer.response = confirmedWithoutFile ? platform::ModalResponseOK : platform::ModalResponseCancel;
        answer.install();

        testing::internal::CaptureStderr();
        controller.addButton().widget()->click();
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(answer.runs, 1);
        EXPECT_NE(log.find("点击"), std::string::npos);
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "only the click is logged: " << log;
        EXPECT_EQ(controller.input().stringValue(), "Input file:");
        EXPECT_EQ(controller.output().stringValue(), "Output file:");
        EXPECT_EQ(controller.progressLabel().stringValue(), "wait...");
        EXPECT_FALSE(controller.model()->movPath().has_value());
        EXPECT_FALSE(controller.model()->NAME().has_value());
        EXPECT_TRUE(controller.addButton().isEnabled());
        EXPECT_FALSE(TransFormatModel::isConversionRunning());
    }
}

TEST(ViewControllerTest, ThePanelAsksForOneVideoFile) {
    DocumentWindow window;
    PanelAnswer answer;
    answer.install();
    window.controller().addButton().widget()->click();
    EXPECT_EQ(answer.message, "Select a video");
    EXPECT_EQ(answer.prompt, "OK");
    EXPECT_EQ(answer.fileTypes, (std::vector<std::string>{"mp4", "MP4", "mov", "MOV"}));
    EXPECT_FALSE(answer.canChooseDirectories);
    EXPECT_TRUE(answer.canCreateDirectories);
    EXPECT_TRUE(answer.canChooseFiles);
    EXPECT_FALSE(answer.allowsMultipleSelection);
}

TEST(ViewControllerTest, ChosenPathsShowDecodedAndStartTheConversion) {
    struct Case {
        const char* path;
        bool cylinder;
        const char* shownOutput;
        const char* logged;  // the path without extension, then its folder
    };
    const Case cases[] = {
        {"/Movies/clip.part1.MOV", true, "/Movies/clip_Cylinder_360.mp4", "/Movies/clip.part1 /Movies"},
        {"/Movies/clip.part1.MOV", false, "/Movies/clip_Sphere_360.mp4", "/Movies/clip.part1 /Movies"},
        {"/tmp/my clips/Ärger 50%+more.mp4", false, "/tmp/my clips/Ärger 50%+more_Sphere_360.mp4",
         "/tmp/my clips/Ärger 50%+more /tmp/my clips"},
        {"/tmp/视频/鱼眼 a+b.mov", true, "/tmp/视频/鱼眼 a+b_Cylinder_360.mp4", "/tmp/视频/鱼眼 a+b /tmp/视频"},
    };
    for (const Case& c : cases) {
        DocumentWindow window;
        ViewController& controller = window.controller();
        if (c.cylinder) {
            controller.cylinder().widget()->click();
        }
        PanelAnswer answer;
        answer.response = platform::ModalResponseOK;
        answer.urls = {platform::URL::fileURLWithPath(c.path)};
        answer.install();
        const std::string address = answer.urls.front().absoluteString();
        EXPECT_EQ(address.rfind("file:///", 0), 0u) << address;

        testing::internal::CaptureStderr();
        controller.addButton().widget()->click();
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(controller.input().stringValue(), std::string("Input file:  ") + c.path) << address;
        EXPECT_EQ(controller.output().stringValue(), std::string("Output file:  ") + c.shownOutput) << address;
        EXPECT_EQ(controller.model()->movPath(), std::optional<std::string>(c.path));
        EXPECT_EQ(controller.model()->NAME(), std::optional<std::string>(platform::lastPathComponent(c.path)));
        EXPECT_EQ(controller.model()->FPATH(),
                  std::optional<std::string>(platform::stringByDeletingLastPathComponent(c.path)));
        EXPECT_NE(log.find(std::string(c.logged) + "\n"), std::string::npos) << log;
        EXPECT_EQ(controller.progressLabel().stringValue(), "wait...");
        EXPECT_EQ(controller.progress().doubleValue(), 0.0);
        EXPECT_EQ(controller.transModel()->inFilename(), std::optional<std::string>(c.path));
        EXPECT_FALSE(controller.addButton().isEnabled()) << "one conversion at a time";

        // No such file: the conversion fails, and the window says so.
        ASSERT_TRUE(window.waitForConversionEnd()) << c.path;
        EXPECT_EQ(controller.progressLabel().stringValue(), "Fail!") << c.path;
        EXPECT_TRUE(controller.addButton().isEnabled());
        EXPECT_EQ(controller.input().stringValue(), std::string("Input file:  ") + c.path) << "the lines stay";
    }
}

TEST(ViewControllerTest, AnAddressThatIsNotUtf8StartsNothing) {
    DocumentWindow window;
    ViewController& controller = window.controller();
    PanelAnswer answer;
    answer.response = platform::ModalResponseOK;
    answer.urls = {*platform::URL::URLWithString("file:///tmp/bad%FF.mp4")};
    answer.install();
    testing::internal::CaptureStderr();
    controller.addButton().widget()->click();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("bad%FF.mp4"), std::string::npos) << log;
    EXPECT_EQ(controller.input().stringValue(), "Input file:");
    EXPECT_FALSE(controller.model()->movPath().has_value());
    EXPECT_TRUE(controller.addButton().isEnabled());
}

TEST(ViewControllerTest, YouTubeButtonOpensTheConfiguredAddress) {
    DocumentWindow window;
    QWidget* window_ = window.window();
    auto* youTube = window_->findChild<QAbstractButton*>("youTubeButton");
    ASSERT_NE(youTube, nullptr);
    std::vector<std::string> opened;
    platform::Workspace::sharedWorkspace().setURLOpener([&opened](const platform::URL& url) {
        opened.push_back(url.absoluteString());
        return true;
    });

    youTube->click();
    QSettings settings(QStringLiteral("fisheye-unwrap"), QStringLiteral("fisheye-unwrap"));
    settings.setValue(AppSettings::kYouTubeAddressKey, QStringLiteral("https://www.youtube.com/@fisheye"));
    settings.sync();
    youTube->click();
    settings.remove(AppSettings::kYouTubeAddressKey);
    settings.sync();
    platform::Workspace::sharedWorkspace().setURLOpener(nullptr);

    EXPECT_EQ(opened, (std::vector<std::string>{"https://www.youtube.com/", "https://www.youtube.com/@fisheye"}));
}

TEST(ViewControllerTest, TextsComeFromTheStringsTableOfTheLanguage) {
    {
        platform::Translations chinese(QLocale(QLocale::Chinese, QLocale::China));
        ASSERT_TRUE(chinese.isLoaded());
        EXPECT_EQ(platform::Bundle::mainBundle().localizedStringForKey("YouTube"), "YouTube");
        DocumentWindow window;
        ViewController& controller = window.controller();
        EXPECT_EQ(controller.progressLabel().stringValue(), "请稍候...");
        EXPECT_EQ(controller.addButton().title(), "添加+");
        EXPECT_EQ(controller.cylinder().title(), "柱面");
        EXPECT_EQ(controller.sphere().title(), "全景");
        EXPECT_EQ(controller.input().stringValue(), "输入文件:");
        EXPECT_EQ(controller.output().stringValue(), "输出文件:");

        PanelAnswer answer;
        answer.install();
        controller.addButton().widget()->click();
        EXPECT_EQ(answer.message, "选择视频");
        EXPECT_EQ(answer.prompt, "确定");

        controller.transFormatConvertEnd(true);
        platform::MainQueue::shared().drain();
        EXPECT_EQ(controller.progressLabel().stringValue(), "成功!");
        controller.transFormatConvertEnd(false);
        platform::MainQueue::shared().drain();
        EXPECT_EQ(controller.progressLabel().stringValue(), "失败!");
    }
    EXPECT_EQ(platform::Bundle::mainBundle().localizedStringForKey("Select a video"), "Select a video")
        << "without the table every key shows itself";
}

TEST(ViewControllerTest, TranslationsOfAnotherLanguageAreAbsentAndShowTheKeys) {
    platform::Translations welsh(QLocale(QLocale::Welsh, QLocale::UnitedKingdom));
    EXPECT_FALSE(welsh.isLoaded());
    DocumentWindow window;
    EXPECT_EQ(window.controller().addButton().title(), "Add+");
}

}  // namespace
