// The window machinery of the platform layer, as the application uses it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "WindowTestSupport.h"
#include "services/Exception.h"
#include "services/PathString.h"
#include "services/PercentEncoding.h"
#include "window/Storyboard.h"
#include "window/TextField.h"

namespace {

TEST(AppPercentEncodingTest, DecodesEscapesOnly) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"/tmp/a%20b.mp4", std::string("/tmp/a b.mp4")},
        {"/tmp/50%25+more.mp4", std::string("/tmp/50%+more.mp4")},
        {"/tmp/%C3%84rger.mov", std::string("/tmp/Ärger.mov")},
        {"/tmp/%e9%b1%bc.mp4", std::string("/tmp/鱼.mp4")},
        {"a+b", std::string("a+b")},
        {"", std::string("")},
        {"/tmp/%FF.mp4", std::nullopt},      // not UTF-8
        {"/tmp/%C3.mp4", std::nullopt},      // cut UTF-8 sequence
        {"/tmp/%C0%AF.mp4", std::nullopt},   // overlong "/"
        {"/tmp/%ED%A0%80.mp4", std::nullopt},  // surrogate
        {"/tmp/%2.mp4", std::nullopt},       // malformed escape
        {"/tmp/%", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::stringByRemovingPercentEncoding(c.text), c.decoded) << c.text;
    }
}

TEST(AppPathStringTest, PathOperationsFollowTheDesktopsRules) {
    struct Case {
        const char* path;
        const char* last;
        const char* folder;
        const char* withoutExtension;
    };
    const Case cases[] = {
        {"/Movies/clip.part1.MOV", "clip.part1.MOV", "/Movies", "/Movies/clip.part1"},
        {"/clip.mp4", "clip.mp4", "/", "/clip"},
        {"clip.mp4", "clip.mp4", "", "clip"},
        {"/a/b/", "b", "/a", "/a/b"},
        {"/a/.hidden", ".hidden", "/a", "/a/.hidden"},
        {"/a.d/file", "file", "/a.d", "/a.d/file"},
        {"/", "/", "/", "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::lastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(platform::stringByDeletingLastPathComponent(c.path), c.folder) << c.path;
        EXPECT_EQ(platform::stringByDeletingPathExtension(c.path), c.withoutExtension) << c.path;
    }
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(platform::componentsSeparatedByString("file:///tmp/a.mp4", "://"), (Pieces{"file", "/tmp/a.mp4"}));
    EXPECT_EQ(platform::componentsSeparatedByString("/tmp/a.mp4", "://"), (Pieces{"/tmp/a.mp4"}));
    EXPECT_EQ(platform::componentsSeparatedByString("a://b://c", "://"), (Pieces{"a", "b", "c"}));
}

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
    const QString shown = label->text();
    ASSERT_TRUE(shown.contains(QStringLiteral("\u2026"))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Output file:  /folder0"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("clip_Sphere_360.mp4"))) << shown.toStdString();

    window.resize(3000, 400);
    EXPECT_EQ(field.displayedText(), path) << "wide enough again: the whole text";

    field.setStringValue("short");
    EXPECT_EQ(field.displayedText(), "short");
    delete label;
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

TEST(AppStoryboardTest, MissingStoryboardsAndIdentifiersRaise) {
    struct Case {
        const char* storyboard;
        const char* identifier;
    };
    const Case cases[] = {{"NoSuchStoryboard", "Document Window Controller"}, {"Main", "No Such Controller"}};
    for (const Case& c : cases) {
        try {
            platform::Storyboard::storyboardWithName(c.storyboard)->instantiateControllerWithIdentifier(c.identifier);
            ADD_FAILURE() << c.storyboard << "/" << c.identifier << " was built";
        } catch (const platform::Exception& error) {
            EXPECT_EQ(error.name(), "NSInvalidArgumentException") << c.storyboard << "/" << c.identifier;
        }
    }
}

TEST(AppStoryboardTest, EveryOutletOfTheWindowIsConnected) {
    testing::internal::CaptureStderr();
    app_test::DocumentWindow window;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "") << "the storyboard reports no missing control or action";
    ViewController& controller = window.controller();
    EXPECT_TRUE(controller.progressLabel() && controller.input() && controller.output());
    EXPECT_TRUE(controller.progress());
    EXPECT_TRUE(controller.cylinder() && controller.sphere() && controller.addButton());
}

}  // namespace
