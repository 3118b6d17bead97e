#include "OpenPanel.h"

#include <QApplication>
#include <QFileDialog>
#include <QStringList>
#include <QUrl>

namespace platform {

namespace {

OpenPanel::ModalRunner& modalRunner() {
    static OpenPanel::ModalRunner* runner = new OpenPanel::ModalRunner;
    return *runner;
}

}  // namespace

std::shared_ptr<OpenPanel> OpenPanel::openPanel() { return std::shared_ptr<OpenPanel>(new OpenPanel); }

void OpenPanel::setModalRunner(ModalRunner runner) { modalRunner() = std::move(runner); }

long OpenPanel::runModal() {
    Result result = modalRunner() ? modalRunner()(*this) : runDialog();
    URLs_ = result.response == ModalResponseOK ? std::move(result.URLs) : std::vector<URL>{};
    return result.response;
}

OpenPanel::Result OpenPanel::runDialog() const {
    QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(message_));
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
