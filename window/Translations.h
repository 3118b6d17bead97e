#pragma once

#include <memory>

#include <QLocale>

class QTranslator;

namespace platform {

// The strings tables for one language, while this object lives:
//  - the application's own, the compiled Qt translation
//    translations/fisheye-unwrap_LANG.qm of the main bundle, put in front of
//    the main bundle's localized strings; a key without a translation, or a
//    language without a file, shows the key;
//  - Qt's own catalogue qtbase_LANG.qm from Qt's translations folder, installed
//    in the application, for the texts of Qt's widgets (the file dialog's
//    captions, buttons and file types); without it they are English.
// Each is loaded on its own: a language may have one and not the other.
class Translations {
public:
    explicit Translations(const QLocale& locale);
    ~Translations();
    Translations(const Translations&) = delete;
    Translations& operator=(const Translations&) = delete;

    // Whether the application's translation file was found for the language.
    bool isLoaded() const { return loaded_; }
    // Whether Qt's catalogue was found for the language and installed.
    bool isQtLoaded() const { return qtLoaded_; }

    // The translation context of the keys: the desktop's default table name.
    static constexpr const char* kContext = "Localizable";

private:
    std::unique_ptr<QTranslator> translator_;
    std::unique_ptr<QTranslator> qtTranslator_;
    bool loaded_ = false;
    bool qtLoaded_ = false;
};

}  // namespace platform
