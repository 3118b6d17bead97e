/*
 * Loads the application's catalogue and Qt's own for one locale, and undoes both when destroyed.
 * Qt's catalogue is installed application-wide, which needs an application instance; the
 * application's catalogue is never installed but handed to the main bundle as a lookup function.
 * Each flag records whether its step fully happened, so the destructor undoes only that.
 */
#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "services/Bundle.h"

namespace platform {

namespace {

// Qt 6 asks for the types that its file dialog lists ("Folder", "Drive") under
// the icon provider's context, while the catalogues of several languages still
// hold them under the file dialog's, where Qt 5 asked for them.
class QtCatalogue : public QTranslator {
public:
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override {
        // Falls back to the file dialog's context only when the lookup under the icon provider's
        // context finds nothing.
        QString text = QTranslator::translate(context, sourceText, disambiguation, n);
        if (text.isEmpty() && qstrcmp(context, "QAbstractFileIconProvider") == 0) {
            text = QTranslator::translate("QFileDialog", sourceText, disambiguation, n);
        }
        return text;
    }
};

}  // namespace

Translations::Translations(const QLocale& locale)
    : translator_(std::make_unique<QTranslator>()), qtTranslator_(std::make_unique<QtCatalogue>()) {
    // Short-circuits: nothing is loaded without an application, and installing runs only after a
    // successful load.
    qtLoaded_ = QCoreApplication::instance() != nullptr &&
                qtTranslator_->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                                    QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
                QCoreApplication::installTranslator(qtTranslator_.get());

    Bundle& bundle = Bundle::mainBundle();
    const std::optional<std::string> folder = bundle.pathForResource("translations");
    if (!folder) {
        return;
    }
    loaded_ = translator_->load(locale, QStringLiteral("fisheye-unwrap"), QStringLiteral("_"),
                                QString::fromStdString(*folder));
    if (!loaded_) {
        return;
    }
    QTranslator* translator = translator_.get();
    // The raw pointer stays valid while the bundle holds this function, because the destructor
    // clears the function before the unique_ptr frees the translator.
    bundle.setTranslator([translator](const std::string& key) -> std::optional<std::string> {
        const QString text = translator->translate(kContext, key.c_str());
        if (text.isEmpty()) {
            return std::nullopt;
        }
        return text.toStdString();
    });
}

Translations::~Translations() {
    if (loaded_) {
        Bundle::mainBundle().setTranslator(nullptr);
    }
    if (qtLoaded_) {
        QCoreApplication::removeTranslator(qtTranslator_.get());
    }
}

}  // namespace platform
