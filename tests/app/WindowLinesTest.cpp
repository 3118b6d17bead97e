// The input and output lines of the document window with long paths, at the
// window's real sizes: the storyboard's default size and its minimum size.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLayout>

#include "WindowTestSupport.h"
#include "tests/support/LabelLines.h"

namespace {

using app_test::DocumentWindow;
using app_test::PanelAnswer;
using test_support::DrawnLines;
using test_support::drawnLines;
using test_support::textWidth;

const QString kEllipsis = QStringLiteral("\u2026");

// 98 characters; its output name, with "_Sphere_360.mp4", has 109.
const std::string kLongName =
    "GoPro_fisheye_recording_of_the_harbour_at_dawn_taken_from_the_ferry_deck_with_the_new_360_lens.mp4";
// 271 characters.
const std::string kLongFolder =
    "/home/photographer/Videos/Holiday 2024 in the north/Day three - the ferry crossing from the mainland"
    "/raw camera files before any editing or grading/front camera memory card";
const std::string kLongPath = kLongFolder + "/" + kLongName;

// One window showing the lines of a chosen file, resized as a user resizes it.
class WindowWithChosenFile {
public:
    explicit WindowWithChosenFile(const std::string& path) {
        defaultSize_ = window_.window()->size();
        window_.window()->show();
        PanelAnswer answer;
        answer.response = platform::ModalResponseOK;
        answer.urls = {platform::URL::fileURLWithPath(path)};
        answer.install();
        window_.controller().addButton().widget()->click();
        // There is no such file: the conversion fails at once.
        EXPECT_TRUE(window_.waitForConversionEnd());
    }

    ViewController& controller() const { return window_.controller(); }
    QSize defaultSize() const { return defaultSize_; }
    QSize minimumSize() const { return window_.window()->minimumSize(); }
    QLabel* input() const { return window_.controller().input().label(); }
    QLabel* output() const { return window_.controller().output().label(); }
    QWidget* window() const { return window_.window(); }

    void resize(const QSize& size) {
        window_.window()->resize(size);
        for (int i = 0; i < 3; ++i) {
            window_.window()->layout()->activate();
            QCoreApplication::processEvents();
        }
    }

private:
    DocumentWindow window_;
    QSize defaultSize_;
};

std::string sizeText(const QSize& size) { return std::to_string(size.width()) + "x" + std::to_string(size.height()); }

// What every line of the window must hold to: inside the window, below the
// control above it, every drawn line within the label's width and height.
void expectDrawnInside(const QLabel& label, const DrawnLines& drawn, const QWidget& window, const std::string& where) {
    EXPECT_LE(drawn.widest, textWidth(label) + 0.01) << where << ": a line runs past the right edge";
    EXPECT_LE(drawn.height, label.contentsRect().height() + 0.01) << where << ": a line is cut off below";
    const QRect inWindow(label.mapTo(&window, QPoint(0, 0)), label.size());
    EXPECT_TRUE(window.rect().contains(inWindow)) << where << ": the label reaches outside the window";
}

TEST(WindowLinesTest, WindowSizesAreThoseOfTheStoryboard) {
    WindowWithChosenFile window("/tmp/a.mp4");
    EXPECT_EQ(window.defaultSize(), QSize(640, 300));
    EXPECT_EQ(window.minimumSize(), QSize(480, 260));
    window.resize(window.minimumSize());
    EXPECT_EQ(window.window()->size(), window.minimumSize()) << "long lines do not hold the window wide";
}

TEST(WindowLinesTest, OutputLineLosesItsMiddleAndKeepsItsEndAtEverySize) {
    WindowWithChosenFile window(kLongPath);
    const QString whole = QString::fromStdString("Output file:  " + kLongFolder + "/" +
                                                 kLongName.substr(0, kLongName.size() - 4) + "_Sphere_360.mp4");
    ASSERT_EQ(window.controller().output().stringValue(), whole.toStdString());

    std::vector<int> shownLengths;
    for (const QSize& size : {window.defaultSize(), window.minimumSize(), window.defaultSize()}) {
        window.resize(size);
        const std::string where = sizeText(size);
        const DrawnLines drawn = drawnLines(*window.output());
        ASSERT_EQ(drawn.lines.size(), 1) << where << ": " << drawn.lines.join("|").toStdString();
        const QString shown = drawn.lines.front();
        EXPECT_TRUE(shown.startsWith(QStringLiteral("Output file:  /home/"))) << where << shown.toStdString();
        EXPECT_TRUE(shown.contains(kEllipsis)) << where << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(QStringLiteral("_360_lens_Sphere_360.mp4"))) << where << shown.toStdString();
        EXPECT_EQ(window.output()->toolTip().toStdString(), whole.toStdString()) << where << ": the whole line is at hand";
        expectDrawnInside(*window.output(), drawn, *window.window(), where);
        shownLengths.push_back(int(shown.size()));
    }
    EXPECT_LT(shownLengths[1], shownLengths[0]) << "the smaller window cuts more";
    EXPECT_EQ(shownLengths[2], shownLengths[0]) << "growing again gives the cut text back";
}

TEST(WindowLinesTest, InputLineHoldsToThreeLinesAtEverySize) {
    struct Case {
        std::string path;
        bool cut;  // too long for three lines at the minimum size
    };
    const Case cases[] = {
        {kLongPath, true},
        {"/home/photographer/Videos/Holiday 2024/GoPro fisheye recording at dawn.mp4", false},
        {"/home/photographer/" + kLongName, false},
    };
    for (const Case& c : cases) {
        WindowWithChosenFile window(c.path);
        const QString whole = QString::fromStdString("Input file:  " + c.path);
        const QString fileName = QString::fromStdString(c.path.substr(c.path.rfind('/')));
        for (const QSize& size : {window.defaultSize(), window.minimumSize()}) {
            window.resize(size);
            const std::string where = sizeText(size) + " " + c.path;
            const DrawnLines drawn = drawnLines(*window.input());
            EXPECT_LE(drawn.lines.size(), 3) << where << ": " << drawn.lines.join("|").toStdString();
            expectDrawnInside(*window.input(), drawn, *window.window(), where);
            EXPECT_LT(window.input()->geometry().bottom(), window.output()->geometry().top()) << where;

            const QString shown = drawn.lines.join(QString());
            EXPECT_TRUE(shown.startsWith(QStringLiteral("Input file:  /home/photographer/"))) << where;
            EXPECT_TRUE(shown.endsWith(fileName)) << where << ": the file name stays whole: " << shown.toStdString();
            if (!c.cut) {
                EXPECT_EQ(shown.toStdString(), whole.toStdString()) << where << ": what fits is shown whole";
            } else if (size == window.minimumSize()) {
                EXPECT_TRUE(shown.contains(kEllipsis)) << where << shown.toStdString();
                EXPECT_EQ(drawn.lines.size(), 3) << where << ": the cut text fills its three lines";
            }
        }
    }
}

}  // namespace
