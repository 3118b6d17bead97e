#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "services/Bundle.h"

namespace platform {

Translations::Translations(const QLocale& locale)
    : translator_(std::make_unique<QTranslator>()), qtTranslator_(std::make_unique<QTranslator>()) {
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
