#include "Application.h"

#include <QApplication>
#include <QLocale>
#include <QMetaObject>
#include <QSocketNotifier>

#include <clocale>

#include "services/BackgroundThread.h"
#include "services/Exception.h"
#include "services/Log.h"
#include "services/MainQueue.h"
#include "services/StopSignals.h"
#include "Translations.h"

namespace platform {

namespace {

void postDrain() {
    QMetaObject::invokeMethod(
        qApp, [] { MainQueue::shared().drain(); }, Qt::QueuedConnection);
}

// Every task posted from now on wakes the event loop; those posted before run
// with the loop's first events.
void drainMainQueueFromEventLoop() {
    MainQueue::shared().setWaker(postDrain);
    postDrain();
}

}  // namespace

Application::Application(int& argc, char** argv) {
    QApplication::setApplicationName(QStringLiteral("fisheye-unwrap"));
    QApplication::setOrganizationName(QStringLiteral("fisheye-unwrap"));
    QApplication::setApplicationDisplayName(QStringLiteral("Fisheye Unwrap"));
    QApplication::setDesktopFileName(QStringLiteral("fisheye-unwrap"));
    if (QCoreApplication::instance() == nullptr) {
        application_ = std::make_unique<QApplication>(argc, argv);
    }
    // Qt has set the whole C locale from the environment. Numbers written with
    // printf-style formats (the window's percentages, the log) keep the "."
    // of the system's own texts in every language; the other categories, and
    // QLocale, which reads the environment itself, stay the user's.
    std::setlocale(LC_NUMERIC, "C");
}

Application::~Application() {
    MainQueue::shared().setWaker(nullptr);
    documents_.reset();
    translations_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void Application::setDocumentFactory(DocumentController::DocumentFactory factory) {
    documents_ = std::make_unique<DocumentController>(std::move(factory));
}

int Application::run() {
    translations_ = std::make_unique<Translations>(QLocale::system());
    drainMainQueueFromEventLoop();
    // A stop signal quits as the user would: the documents close below, and
    // their controllers stop their work.
    std::unique_ptr<QSocketNotifier> stopSignals;
    if (StopSignals::install()) {
        stopSignals = std::make_unique<QSocketNotifier>(StopSignals::descriptor(), QSocketNotifier::Read);
        QSocketNotifier* notifier = stopSignals.get();
        QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier] {
            notifier->setEnabled(false);  // the pipe stays readable
            logLine("A stop signal arrived; the application quits.");
            QCoreApplication::quit();
        });
    }

    if (delegate_) {
        delegate_->applicationDidFinishLaunching({kApplicationDidFinishLaunchingNotification});
    }
    int status = 1;
    try {
        if (documents_) {
            documents_->openUntitledDocumentAndDisplay();
        }
        status = QApplication::exec();
    } catch (const Exception& error) {
        logLine("%s", error.what());
    }
    if (delegate_) {
        delegate_->applicationWillTerminate({kApplicationWillTerminateNotification});
    }

    if (documents_) {
        documents_->closeAllDocuments();
    }
    joinBackgroundThreads();
    MainQueue::shared().setWaker(nullptr);
    MainQueue::shared().drain();
    documents_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}

}  // namespace platform
