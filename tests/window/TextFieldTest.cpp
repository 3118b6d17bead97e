/*
 * Tests platform::TextField on a QLabel placed in a shown window, so the label has a real width.
 * With a line limit and a truncation mode, the field shows a shortened text with an ellipsis while
 * stringValue keeps the whole text. It shows everything again once the label is wide enough, never
 * cuts a character in half, and does nothing once its label is deleted.
 */
#include "window/TextField.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

#include "tests/support/LabelLines.h"

namespace {

TEST(AppTextFieldTest, TextTooLongForTheLinesLosesItsMiddle) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(&window);
    label->setWordWrap(true);
    layout->addWidget(label);
    window.resize(300, 400);
    window.show();

    platform::TextField field(label);
    field.setMaximumNumberOfLines(3);
    field.setLineBreakMode(platform::LineBreakMode::ByTruncatingMiddle);
    std::string path = "Output file:  /";
    for (int i = 0; i < 40; ++i) path += "folder" + std::to_string(i) + "/";
    path += "clip_Sphere_360.mp4";
    field.setStringValue(path);

    EXPECT_EQ(field.stringValue(), path) << "the field keeps the whole text";
    const test_support::DrawnLines drawn = test_support::drawnLines(*label);
    const QString shown = drawn.lines.join(QString());
    // Forty folder names are far more than three lines of a 300-pixel label can hold, so the field
    // must cut the path; the cut text must still use all three lines.
    EXPECT_EQ(drawn.lines.size(), 3) << "the cut text fills the three lines: " << drawn.lines.join("|").toStdString();
    // The 0.01 allows for rounding in the fractional line widths.
    EXPECT_LE(drawn.widest, test_support::textWidth(*label) + 0.01) << "a line runs past the edge";
    ASSERT_TRUE(shown.contains(QStringLiteral("\u2026"))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Output file:  /folder0"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("clip_Sphere_360.mp4"))) << shown.toStdString();

    window.resize(3000, 400);
    // Only the window was resized, so the field must recompute its shown text when the label's
    // width changes.
    EXPECT_EQ(field.displayedText(), path) << "wide enough again: the whole text";

    field.setStringValue("short");
    EXPECT_EQ(field.displayedText(), "short");
    delete label;
    // Once its label is destroyed, the field converts to false.
    EXPECT_FALSE(field);
    field.setStringValue("gone");
    EXPECT_EQ(field.stringValue(), "") << "a control that is gone is skipped";
}

TEST(AppTextFieldTest, CutsNeverSplitACharacter) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(&window);
    layout->addWidget(label);
    window.resize(300, 400);
    window.show();
    platform::TextField field(label);
    field.setMaximumNumberOfLines(2);
    std::string path = "/";
    // In UTF-16 each fish takes two units, a surrogate pair, so a cut made by units could keep
    // half of one; isValidUtf16 below catches that.
    for (int i = 0; i < 400; ++i) path += "\U0001F41F";  // fish, outside the 16-bit plane
    path += "/\U0001F41F.mp4";
    struct Case {
        bool wraps;
        platform::LineBreakMode mode;
    };
    const Case cases[] = {
        {true, platform::LineBreakMode::ByTruncatingMiddle},
        {true, platform::LineBreakMode::ByTruncatingHead},
        {true, platform::LineBreakMode::ByTruncatingTail},
        {false, platform::LineBreakMode::ByTruncatingMiddle},
    };
    for (const Case& c : cases) {
        label->setWordWrap(c.wraps);
        field.setLineBreakMode(c.mode);
        field.setStringValue(path);
        const QString shown = label->text();
        const std::string where = std::to_string(int(c.mode)) + (c.wraps ? " wrapping" : " one line");
        EXPECT_TRUE(shown.contains(QStringLiteral("\u2026"))) << where;
        EXPECT_TRUE(shown.isValidUtf16()) << where << ": a surrogate pair was cut";
    }
}

}  // namespace
