#include "OpenPanel.h"

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QStringList>
#include <QTranslator>
#include <QUrl>

#include <algorithm>
#include <optional>

#include "services/PathString.h"

namespace platform {

namespace {

// Qt's dialog with one more check on confirming: its name filter only hides
// other files from the list, and a name typed into its name field, or a
// wildcard typed there that lists every file, would still be taken. Folders
// and names of no existing file go on to Qt's own handling (the folder opens,
// the missing file is reported).
class FileTypeDialog : public QFileDialog {
public:
    FileTypeDialog(QWidget* parent, const QString& caption, const OpenPanel& panel)
        : QFileDialog(parent, caption), panel_(panel) {}

    void accept() override {
        const QStringList files = selectedFiles();
        const bool refused = std::any_of(files.begin(), files.end(), [this](const QString& file) {
            const QFileInfo info(file);
            return info.isFile() && !panel_.allowsFileNamed(info.fileName().toStdString());
        });
        if (!refused) {
            QFileDialog::accept();
            return;
        }
        // The dialog stays open with the refused name selected, ready to be typed over.
        QApplication::beep();
        if (auto* field = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            field->selectAll();
            field->setFocus();
        }
    }

private:
    const OpenPanel& panel_;
};

// Qt's dialog puts its own "Open" on the confirm button whenever a folder is
// selected, over the caption given to it, and leaves it there once the folder
// is opened. It asks the translators for that word every time, so while the
// panel runs this one answers with the prompt.
class PromptTranslator : public QTranslator {
public:
    explicit PromptTranslator(QString prompt) : prompt_(std::move(prompt)) {
        QCoreApplication::installTranslator(this);
        // The language change that the install posts is delivered before the
        // dialog exists: reaching the dialog, it would set its buttons to Qt's
        // own words again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    }
    ~PromptTranslator() override { QCoreApplication::removeTranslator(this); }
    PromptTranslator(const PromptTranslator&) = delete;
    PromptTranslator& operator=(const PromptTranslator&) = delete;

    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                      int /*n*/) const override {
        const bool openCaption = qstrcmp(context, "QFileDialog") == 0 && qstrcmp(sourceText, "&Open") == 0;
        return openCaption ? prompt_ : QString();
    }

private:
    QString prompt_;
};

OpenPanel::ModalRunner& modalRunner() {
    static OpenPanel::ModalRunner* runner = new OpenPanel::ModalRunner;
    return *runner;
}

}  // namespace

std::shared_ptr<OpenPanel> OpenPanel::openPanel() { return std::shared_ptr<OpenPanel>(new OpenPanel); }

bool OpenPanel::allowsFileNamed(const std::string& name) const {
    if (allowedFileTypes_.empty()) {
        return true;
    }
    const std::string stem = stringByDeletingPathExtension(name);
    if (stem.size() == name.size()) {
        return false;
    }
    const std::string extension = name.substr(stem.size() + 1);
    return std::find(allowedFileTypes_.begin(), allowedFileTypes_.end(), extension) != allowedFileTypes_.end();
}

void OpenPanel::setModalRunner(ModalRunner runner) { modalRunner() = std::move(runner); }

long OpenPanel::runModal() {
    Result result = modalRunner() ? modalRunner()(*this) : runDialog();
    URLs_ = result.response == ModalResponseOK ? std::move(result.URLs) : std::vector<URL>{};
    return result.response;
}

OpenPanel::Result OpenPanel::runDialog() const {
    std::optional<PromptTranslator> promptTranslator;
    if (!prompt_.empty()) {
        promptTranslator.emplace(QString::fromStdString(prompt_));
    }
    FileTypeDialog dialog(QApplication::activeWindow(), QString::fromStdString(message_), *this);
    // Qt's own dialog rather than the desktop's: the same on every desktop and
    // under a bare X server.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::ReadOnly, !canCreateDirectories_);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (canChooseDirectories_ && !canChooseFiles_) {
        dialog.setFileMode(QFileDialog::Directory);
    } else {
        dialog.setFileMode(allowsMultipleSelection_ ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    if (!prompt_.empty()) {
        dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(prompt_));
    }
    if (!allowedFileTypes_.empty()) {
        QStringList patterns;
        for (const std::string& type : allowedFileTypes_) {
            patterns << QStringLiteral("*.") + QString::fromStdString(type);
        }
        dialog.setNameFilter(patterns.join(QLatin1Char(' ')));
        // The types are matched as written, in the list as on confirming.
        dialog.setFilter(dialog.filter() | QDir::CaseSensitive);
    }

    Result result;
    if (dialog.exec() != QDialog::Accepted) {
        return result;
    }
    result.response = ModalResponseOK;
    for (const QUrl& url : dialog.selectedUrls()) {
        result.URLs.push_back(URL::fileURLWithPath(url.toLocalFile().toStdString()));
    }
    return result;
}

}  // namespace platform
