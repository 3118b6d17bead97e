// The open panel's real dialog, driven as a user drives it: rows clicked, a
// name typed into its name field and confirmed; its captions in the user's
// language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Puts `name` into the name field, as typing it does.
void type(QFileDialog& dialog, const QString& name) {
    auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(field, nullptr);
    field->setText(name);
}

// The row of `name` in the list of the folder the dialog shows, once the
// dialog has read the folder (on a thread of its own) and laid the row out;
// invalid when it never shows up. The limit only keeps a broken build from
// hanging the run.
QModelIndex rowNamed(QFileDialog& dialog, const QString& name) {
    auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"));
    QModelIndex row;
    if (list == nullptr) {
        return row;
    }
    const bool listed = QTest::qWaitFor(
        [&] {
            const QModelIndex root = list->rootIndex();
            for (int i = 0; i < list->model()->rowCount(root); ++i) {
                const QModelIndex index = list->model()->index(i, 0, root);
                if (index.data().toString() == name && !list->visualRect(index).isEmpty()) {
                    row = index;
                    return true;
                }
            }
            return false;
        },
        60000);
    return listed ? row : QModelIndex();
}

// Clicks the row of `name` in the dialog's list.
void click(QFileDialog& dialog, const QString& name) {
    const QModelIndex row = rowNamed(dialog, name);
    ASSERT_TRUE(row.isValid()) << name.toStdString() << " is not listed";
    auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row).center());
}

// What the type column of the dialog's detailed list says of `name`.
std::string typeShown(QFileDialog& dialog, const QString& name) {
    const QModelIndex row = rowNamed(dialog, name);
    if (!row.isValid()) {
        return "(" + name.toStdString() + " is not listed)";
    }
    auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (details == nullptr) {
        return "(no detailed list)";
    }
    return details->model()->index(row.row(), 2, details->rootIndex()).data().toString().toStdString();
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

// Qt's dialog puts its own "Open" on the confirm button whenever a folder is
// selected, and leaves it there once the folder is opened; the panel's prompt
// must stay, in the language of the application's texts.
TEST(OpenPanelDialogTest, TheConfirmButtonKeepsThePromptWhateverIsSelected) {
    TempDir folder("panel prompt");
    const std::string inner = folder.file("clips");
    std::filesystem::create_directory(inner);
    std::ofstream(folder.file("clip.mp4")) << "not a video";
    std::ofstream(folder.file("clips/take.mov")) << "not a video";
    struct Step {
        const char* what;
        std::function<void(QFileDialog&)> act;
    };
    const Step steps[] = {
        {"the dialog came up", [](QFileDialog&) {}},
        {"the folder clicked", [](QFileDialog& dialog) { click(dialog, QStringLiteral("clips")); }},
        {"a video clicked", [](QFileDialog& dialog) { click(dialog, QStringLiteral("clip.mp4")); }},
        {"the folder clicked again", [](QFileDialog& dialog) { click(dialog, QStringLiteral("clips")); }},
        {"the folder's name typed", [](QFileDialog& dialog) { type(dialog, QStringLiteral("clips")); }},
        {"the folder's path typed and confirmed",
         [&inner](QFileDialog& dialog) { typeAndConfirm(dialog, QString::fromStdString(inner)); }},
        {"a video in the opened folder clicked", [](QFileDialog& dialog) { click(dialog, QStringLiteral("take.mov")); }},
        {"the name field emptied", [](QFileDialog& dialog) { type(dialog, QString()); }},
    };
    struct Language {
        const char* name;
        std::optional<QLocale> locale;
        const char* prompt;
    };
    const Language languages[] = {
        {"English", std::nullopt, "OK"},
        {"Chinese", QLocale(QLocale::Chinese, QLocale::China), "确定"},
    };
    // The window the panel comes up over, as in the application.
    QWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const Language& language : languages) {
        std::optional<platform::Translations> translations;
        if (language.locale) {
            translations.emplace(*language.locale);
        }
        QApplication::setActiveWindow(&window);
        QCoreApplication::processEvents();
        ASSERT_EQ(QApplication::activeWindow(), &window) << language.name;
        std::shared_ptr<platform::OpenPanel> panel = videoPanel();
        panel->setPrompt(platform::Bundle::mainBundle().localizedStringForKey("OK"));
        ASSERT_EQ(panel->prompt(), language.prompt) << language.name;
        std::vector<std::string> shown;
        runDialog(*panel, [&](QFileDialog& dialog) {
            dialog.setDirectory(QString::fromStdString(folder.path().string()));
            for (const Step& step : steps) {
                step.act(dialog);
                QCoreApplication::processEvents();
                QPushButton* confirm = acceptButton(dialog);
                shown.push_back(confirm != nullptr ? confirm->text().toStdString() : "(no confirm button)");
            }
            EXPECT_EQ(dialog.directory().absolutePath().toStdString(), inner) << language.name;
        });
        ASSERT_EQ(shown.size(), std::size(steps)) << language.name;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i], language.prompt) << language.name << ", after " << steps[i].what;
        }
    }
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
        std::string folderType;
    };
    TempDir folder("panel captions");
    std::filesystem::create_directory(folder.file("clips"));
    const auto captionsOfTheDialog = [&folder] {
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
            dialog.setDirectory(QString::fromStdString(folder.path().string()));
            captions.folderType = typeShown(dialog, QStringLiteral("clips"));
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
        EXPECT_EQ(captions.folderType, "文件夹");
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
        EXPECT_EQ(captions.folderType, "Verzeichnis");
        EXPECT_NE(captions.cancel.find("Abbrechen"), std::string::npos) << captions.cancel;
    }
    const Captions english = captionsOfTheDialog();
    EXPECT_EQ(english.lookIn, "Look in:") << "the catalogue goes with its Translations";
    EXPECT_EQ(english.fileType, "Files of type:");
    EXPECT_EQ(english.confirm, "OK");
    EXPECT_EQ(english.folderType, "Folder");
}

}  // namespace
