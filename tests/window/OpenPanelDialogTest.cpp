// The open panel's real dialog, driven as a user drives it: a name typed into
// its name field and confirmed; its captions in the user's language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTimer>

#include <fstream>
#include <functional>

#include "services/Bundle.h"
#include "tests/support/TempDir.h"
#include "window/OpenPanel.h"
#include "window/Translations.h"

namespace {

using test_support::TempDir;

// The panel as the window's Add button configures it.
std::shared_ptr<platform::OpenPanel> videoPanel() {
    std::shared_ptr<platform::OpenPanel> panel = platform::OpenPanel::openPanel();
    panel->setMessage("Select a video");
    panel->setPrompt("OK");
    panel->setCanChooseDirectories(false);
    panel->setCanCreateDirectories(true);
    panel->setCanChooseFiles(true);
    panel->setAllowsMultipleSelection(false);
    panel->setAllowedFileTypes({"mp4", "MP4", "mov", "MOV"});
    return panel;
}

// Runs the panel's dialog; `user` acts on it once it is up. A dialog still
// open afterwards is cancelled, so the run always ends.
struct DialogRun {
    long response = -1;
    bool stayedOpen = false;
    std::string directoryAfter;
};

DialogRun runDialog(platform::OpenPanel& panel, const std::function<void(QFileDialog&)>& user) {
    DialogRun run;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            ADD_FAILURE() << "no file dialog came up";
            return;
        }
        user(*dialog);
        run.stayedOpen = dialog->isVisible();
        run.directoryAfter = dialog->directory().absolutePath().toStdString();
        if (run.stayedOpen) {
            dialog->reject();
        }
    });
    run.response = panel.runModal();
    return run;
}

QPushButton* acceptButton(QFileDialog& dialog) {
    auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    return buttons != nullptr ? buttons->button(QDialogButtonBox::Open) : nullptr;
}

// Types `name` into the name field and presses the confirm button.
void typeAndConfirm(QFileDialog& dialog, const QString& name) {
    auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(field, nullptr);
    field->setText(name);
    QPushButton* confirm = acceptButton(dialog);
    ASSERT_NE(confirm, nullptr);
    confirm->click();
}

TEST(OpenPanelDialogTest, ATypedNameIsTakenOnlyWithAVideoExtension) {
    TempDir folder("panel types");
    struct Case {
        const char* name;
        bool chosen;
    };
    const Case cases[] = {
        {"clip.mp4", true},      {"clip.MP4", true},       {"take.part1.mov", true}, {"take.MOV", true},
        {"notes.txt", false},    {"clip.Mp4", false},      {"clip.mp4.txt", false},  {"clip", false},
        {"movie.mkv", false},
    };
    for (const Case& c : cases) {
        std::ofstream(folder.file(c.name)) << "not a video";
    }
    for (const Case& c : cases) {
        std::shared_ptr<platform::OpenPanel> panel = videoPanel();
        const std::string path = folder.file(c.name);
        const DialogRun run =
            runDialog(*panel, [&](QFileDialog& dialog) { typeAndConfirm(dialog, QString::fromStdString(path)); });
        if (c.chosen) {
            EXPECT_EQ(run.response, platform::ModalResponseOK) << c.name;
            ASSERT_EQ(panel->URLs().size(), 1u) << c.name;
            EXPECT_EQ(panel->URLs().front(), platform::URL::fileURLWithPath(path)) << c.name;
        } else {
            EXPECT_TRUE(run.stayedOpen) << c.name << ": the dialog refuses the name and stays open";
            EXPECT_EQ(run.response, platform::ModalResponseCancel) << c.name;
            EXPECT_TRUE(panel->URLs().empty()) << c.name;
        }
    }
}

TEST(OpenPanelDialogTest, ATypedFolderIsOpenedNotChosen) {
    TempDir folder("panel folder");
    const std::string inner = folder.file("clips.mp4");  // a folder, whatever its name says
    std::filesystem::create_directory(inner);
    std::shared_ptr<platform::OpenPanel> panel = videoPanel();
    const DialogRun run =
        runDialog(*panel, [&](QFileDialog& dialog) { typeAndConfirm(dialog, QString::fromStdString(inner)); });
    EXPECT_TRUE(run.stayedOpen);
    EXPECT_EQ(run.directoryAfter, inner) << "the dialog went into the folder";
    EXPECT_EQ(run.response, platform::ModalResponseCancel);
}

// The dialog's own captions come from Qt's catalogue for the language, beside
// the application's own texts; without it they are English.
TEST(OpenPanelDialogTest, TheDialogsOwnCaptionsFollowTheLanguage) {
    struct Captions {
        std::string title;
        std::string lookIn;
        std::string fileType;
        std::string cancel;
        std::string confirm;
    };
    const auto captionsOfTheDialog = [] {
        Captions captions;
        std::shared_ptr<platform::OpenPanel> panel = videoPanel();
        panel->setMessage(platform::Bundle::mainBundle().localizedStringForKey("Select a video"));
        panel->setPrompt(platform::Bundle::mainBundle().localizedStringForKey("OK"));
        runDialog(*panel, [&](QFileDialog& dialog) {
            captions.title = dialog.windowTitle().toStdString();
            if (auto* label = dialog.findChild<QLabel*>(QStringLiteral("lookInLabel"))) {
                captions.lookIn = label->text().toStdString();
            }
            if (auto* label = dialog.findChild<QLabel*>(QStringLiteral("fileTypeLabel"))) {
                captions.fileType = label->text().toStdString();
            }
            if (auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))) {
                captions.cancel = buttons->button(QDialogButtonBox::Cancel)->text().toStdString();
            }
            if (QPushButton* confirm = acceptButton(dialog)) {
                captions.confirm = confirm->text().toStdString();
            }
        });
        return captions;
    };

    {
        platform::Translations chinese(QLocale(QLocale::Chinese, QLocale::China));
        ASSERT_TRUE(chinese.isLoaded());
        EXPECT_TRUE(chinese.isQtLoaded()) << "Debian's qt6-translations-l10n";
        const Captions captions = captionsOfTheDialog();
        EXPECT_EQ(captions.title, "选择视频");
        EXPECT_EQ(captions.confirm, "确定");
        EXPECT_EQ(captions.lookIn, "查找范围：");
        EXPECT_EQ(captions.fileType, "文件类型：");
        EXPECT_NE(captions.cancel.find("取消"), std::string::npos) << captions.cancel;
    }
    {
        // Qt has German, the application not: Qt's captions are German all the same.
        platform::Translations german(QLocale(QLocale::German, QLocale::Germany));
        EXPECT_FALSE(german.isLoaded());
        EXPECT_TRUE(german.isQtLoaded());
        const Captions captions = captionsOfTheDialog();
        EXPECT_EQ(captions.title, "Select a video");
        EXPECT_EQ(captions.lookIn, "Suchen in:");
        EXPECT_NE(captions.cancel.find("Abbrechen"), std::string::npos) << captions.cancel;
    }
    const Captions english = captionsOfTheDialog();
    EXPECT_EQ(english.lookIn, "Look in:") << "the catalogue goes with its Translations";
    EXPECT_EQ(english.fileType, "Files of type:");
    EXPECT_EQ(english.confirm, "OK");
}

}  // namespace
